#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvane::base {

namespace {

constexpr char StdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = at(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Six bits at a time into whole bytes; the bits of an incomplete last byte
// are dropped.
struct Bytes {
  std::string& Out;
  uint32_t Acc = 0;
  int Bits = 0;

  void Put(int8_t sextet) {
    Acc = Acc << 6 | static_cast<uint32_t>(sextet);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out.push_back(static_cast<char>(Acc >> Bits & 0xFF));
    }
  }
};

std::optional<std::string> Decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  size_t n = clean.size();
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && n > 0 && clean[n - 1] == '=') {
      --n;
      ++pads;
    }
  }
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  Bytes bytes{out};
  for (size_t k = 0; k < n; ++k) {
    const int8_t v = rev[static_cast<unsigned char>(clean[k])];
    if (v < 0) return std::nullopt;
    bytes.Put(v);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(data, StdAlphabet, true);
}
std::string Base64urlEncode(std::string_view data) {
  return Encode(data, UrlAlphabet, false);
}
std::optional<std::string> Base64Decode(std::string_view text) {
  return Decode(text, StdAlphabet, true);
}
std::optional<std::string> Base64urlDecode(std::string_view text) {
  return Decode(text, UrlAlphabet, false);
}

std::string Base64DecodeLenient(std::string_view text) {
  static const std::array<int8_t, 256> rev = [] {
    std::array<int8_t, 256> r;
    r.fill(-1);
    for (int k = 0; k < 64; ++k) {
      r[static_cast<unsigned char>(StdAlphabet[k])] = static_cast<int8_t>(k);
      r[static_cast<unsigned char>(UrlAlphabet[k])] = static_cast<int8_t>(k);
    }
    return r;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  Bytes bytes{out};
  for (char c : text) {
    if (c == '=') break;
    const int8_t v = rev[static_cast<unsigned char>(c)];
    if (v >= 0) bytes.Put(v);
  }
  return out;
}

}  // namespace quorvane::base
