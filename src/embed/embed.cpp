#include "embed/embed.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvane::embed {

namespace {

using base::Error;
using base::Result;
using json = nlohmann::json;

constexpr size_t kMaxResponse = 64u << 20;  // 67,108,864 bytes
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// ---- JSON helpers -----------------------------------------------------------

std::string strip_json_prefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

Result<json> parse_object(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return base::fail(strip_json_prefix(e.what()));
  }
  if (!doc.is_object()) return base::fail(fmt::format("cannot decode JSON {} into an object", doc.type_name()));
  return doc;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The value of a key, matched without regard to letter case; an exact match
// beats another spelling (of duplicate keys the parser keeps the last).
const json* field(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (iequal(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Result<std::vector<float>> read_vector(const json& v, std::string_view where) {
  std::vector<float> out;
  if (v.is_null()) return out;
  if (!v.is_array())
    return base::fail(fmt::format("cannot decode JSON {} into {} (want a list of numbers)", v.type_name(), where));
  out.reserve(v.size());
  for (const auto& n : v) {
    if (!n.is_number()) {
      return base::fail(fmt::format("cannot decode JSON {} into a number of {}", n.type_name(), where));
    }
    double d = n.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) {
      return base::fail(fmt::format("number {} out of the 32-bit real range in {}", n.dump(), where));
    }
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// ---- HTTP transport ---------------------------------------------------------

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
  bool truncated = false;
};

size_t on_write(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  size_t n = size * nmemb;
  size_t room = kMaxResponse - b->data.size();
  if (n > room) {
    b->data.append(ptr, room);
    b->truncated = true;
    return 0;  // stops the transfer; the rest is never read
  }
  b->data.append(ptr, n);
  return n;
}

// Lets the context's end interrupt curl_multi_poll from another thread.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct Response {
  long status = 0;
  Body body;
};

enum class Stage { Build, Send, Read };

struct TransportError {
  Stage stage;
  Error err;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// TLS sessions and name lookups shared by one provider's requests, which
// makes a new connection cheaper. (libcurl cannot share live connections
// between threads safely, so each request opens its own.)
class Share {
 public:
  Share() {
    global_init();
    sh_ = curl_share_init();
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh_) curl_share_cleanup(sh_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->mu_[index(data)].unlock(); }
  static size_t index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::mutex mu_[kLocks];
};

std::expected<Response, TransportError> post(const base::Context& ctx, const Share& share, const std::string& endpoint,
                                             const std::string& body, const std::string& api_key,
                                             base::Duration limit) {
  global_init();
  // Check the URL first so that a malformed one is told apart from a failed send.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(TransportError{Stage::Build, Error("out of memory")});
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0); uc != CURLUE_OK) {
    return std::unexpected(TransportError{
        Stage::Build,
        Error(base::redact_secrets(fmt::format("parse {}: {}", base::quote(endpoint), curl_url_strerror(uc))))});
  }
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string s(scheme);
      curl_free(scheme);
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      if (s != "http" && s != "https") {
        return std::unexpected(
            TransportError{Stage::Build, Error(fmt::format("unsupported protocol scheme {}", base::quote(s)))});
      }
    }
  }

  // A key with a line break would smuggle extra header lines into the request.
  if (api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(
        TransportError{Stage::Send, Error(fmt::format("Post {}: invalid header field value for \"Authorization\"",
                                                      base::quote(base::redact_secrets(endpoint))))});
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(TransportError{Stage::Build, Error("out of memory")});
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(headers.get(), line.c_str());
    if (n) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  add_header("Content-Type: application/json");
  add_header("Accept: application/json");
  if (!api_key.empty()) add_header("Authorization: Bearer " + api_key);
  add_header("Expect:");  // no 100-continue round trip

  auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (auto rem = ctx.remaining()) {
    auto rem_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
    limit_ms = std::min<long long>(limit_ms, std::max<long long>(rem_ms, 1));
  }

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  if (share.get()) curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(limit_ms, 1)));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // the cap applies to decoded bytes

  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(TransportError{Stage::Build, Error("out of memory")});
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, h);
  base::Registration reg = ctx.on_done([waker] { waker->wake(); });

  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (ctx.done()) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.reset();
  waker->detach();
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  if (!finished || (ctx.done() && rc != CURLE_OK)) {
    Error e = ctx.err().value_or(base::canceled_error());
    return std::unexpected(TransportError{Stage::Send, e});
  }
  if (rc == CURLE_WRITE_ERROR && resp.body.truncated) rc = CURLE_OK;  // capped body: decoding will fail
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    base::ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Other;
    // A transfer that failed after the status line arrived failed while reading the body.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Stage st = (status != 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING))
                   ? Stage::Read
                   : Stage::Send;
    return std::unexpected(TransportError{
        st, Error(base::redact_secrets(fmt::format("Post {}: {}", base::quote(endpoint), detail)), kind)});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// ---- Provider ---------------------------------------------------------------

enum class Codec { Service, Vendor };

class HttpProvider final : public ports::EmbeddingProvider {
 public:
  HttpProvider(std::string name, std::string endpoint, std::string model, std::string api_key, bool external,
               Codec codec, base::Duration timeout)
      : name_(std::move(name)),
        endpoint_(std::move(endpoint)),
        model_(std::move(model)),
        api_key_(std::move(api_key)),
        external_(external),
        codec_(codec),
        timeout_(timeout) {}

  std::string Name() const override { return name_; }
  bool IsExternal() const override { return external_; }

  Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                const std::vector<std::string>& texts) override {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    if (trim(endpoint_).empty()) {
      return base::fail(fmt::format("embed: {} provider has no endpoint configured", name_));
    }
    std::string body =
        codec_ == Codec::Service ? encode_service_request(texts, model_) : encode_vendor_request(texts, model_);
    auto resp = post(ctx, share_, endpoint_, body, api_key_, timeout_);
    if (!resp) {
      Error cause = scrub(resp.error().err);
      switch (resp.error().stage) {
        case Stage::Build: return base::fail_wrap(cause, "embed: build request");
        case Stage::Read: return base::fail_wrap(cause, "embed: read response");
        case Stage::Send: return base::fail_wrap(cause, fmt::format("embed: {} request", name_));
      }
    }
    if (resp->status < 200 || resp->status > 299) {
      // The key goes before the cut, so that no piece of an echoed key survives it.
      return base::fail(
          fmt::format("embed: {} returned status {}: {}", name_, resp->status, snippet(scrub_text(resp->body.data))));
    }
    // A body cut at the cap cannot be a whole answer; say so instead of parsing 64 MiB.
    auto vecs = resp->body.truncated ? base::Result<std::vector<std::vector<float>>>(
                                           base::fail(fmt::format("response body exceeds {} bytes", kMaxResponse)))
                : codec_ == Codec::Service ? decode_service_response(resp->body.data)
                                           : decode_vendor_response(resp->body.data);
    if (!vecs) return base::fail_wrap(vecs.error(), "embed: decode response");
    if (vecs->size() != texts.size()) {
      return base::fail(fmt::format("embed: {} returned {} vectors for {} texts", name_, vecs->size(), texts.size()));
    }
    return std::move(*vecs);
  }

 private:
  static std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  }

  // The key must never reach an error text, whatever a peer echoes back.
  std::string scrub_text(std::string text) const {
    if (api_key_.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(api_key_, pos)) != std::string::npos) {
      text.replace(pos, api_key_.size(), "xxxxx");
      pos += 5;
    }
    return text;
  }
  Error scrub(const Error& e) const { return Error(scrub_text(e.text()), e.kind()); }

  std::string name_;
  std::string endpoint_;
  std::string model_;
  std::string api_key_;
  bool external_;
  Codec codec_;
  base::Duration timeout_;
  Share share_;
};

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<uint32_t, size_t> next_cp(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return {0, 0};
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

}  // namespace

std::string json_quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = next_cp(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      base::append_utf8(out, cp);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {
std::string encode_request(std::string_view list_key, const std::vector<std::string>& texts, const std::string& model) {
  std::string out = "{\"";
  out += list_key;
  out += "\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    out += json_quote(texts[i]);
  }
  out += "]";
  if (!model.empty()) {
    out += ",\"model\":";
    out += json_quote(model);
  }
  out += "}";
  return out;
}
}  // namespace

std::string encode_service_request(const std::vector<std::string>& texts, const std::string& model) {
  return encode_request("texts", texts, model);
}

std::string encode_vendor_request(const std::vector<std::string>& texts, const std::string& model) {
  return encode_request("input", texts, model);
}

Result<std::vector<std::vector<float>>> decode_service_response(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  const json* emb = field(*doc, "embeddings");
  if (!emb || emb->is_null()) return base::fail(fmt::format("missing {} field", base::quote("embeddings")));
  if (!emb->is_array()) {
    return base::fail(
        fmt::format("cannot decode JSON {} into \"embeddings\" (want a list of lists of numbers)", emb->type_name()));
  }
  std::vector<std::vector<float>> out;
  out.reserve(emb->size());
  for (const auto& v : *emb) {
    auto vec = read_vector(v, "\"embeddings\"");
    if (!vec) return std::unexpected(vec.error());
    out.push_back(std::move(*vec));
  }
  return out;
}

Result<std::vector<std::vector<float>>> decode_vendor_response(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  const json* data = field(*doc, "data");
  if (data && !data->is_null() && !data->is_array()) {
    return base::fail(fmt::format("cannot decode JSON {} into \"data\" (want a list of objects)", data->type_name()));
  }
  if (!data || data->is_null() || data->empty())
    return base::fail(fmt::format("missing {} field", base::quote("data")));

  // Check every element's shape before the index rules, as a decoder reads the whole body first.
  struct Datum {
    int64_t index = 0;
    std::vector<float> vec;
  };
  std::vector<Datum> items;
  items.reserve(data->size());
  for (const auto& el : *data) {
    Datum d;
    if (el.is_null()) {
      items.push_back(std::move(d));
      continue;
    }
    if (!el.is_object()) {
      return base::fail(
          fmt::format("cannot decode JSON {} into an element of \"data\" (want an object)", el.type_name()));
    }
    if (const json* idx = field(el, "index"); idx && !idx->is_null()) {
      if (idx->is_number_integer()) {
        d.index = idx->get<int64_t>();
      } else if (idx->is_number_unsigned()) {
        return base::fail(fmt::format("number {} overflows the index of \"data\"", idx->dump()));
      } else {
        return base::fail(fmt::format("cannot decode JSON {} into \"index\" (want an integer)", idx->type_name()));
      }
    }
    if (const json* e = field(el, "embedding")) {
      auto vec = read_vector(*e, "\"embedding\"");
      if (!vec) return std::unexpected(vec.error());
      d.vec = std::move(*vec);
    }
    items.push_back(std::move(d));
  }

  const int64_t n = static_cast<int64_t>(items.size());
  std::vector<std::optional<std::vector<float>>> slots(items.size());
  for (auto& d : items) {
    if (d.index < 0 || d.index >= n)
      return base::fail(fmt::format("embedding index {} out of range (have {})", d.index, n));
    auto& slot = slots[static_cast<size_t>(d.index)];
    if (slot) return base::fail(fmt::format("duplicate embedding index {}", d.index));
    if (d.vec.empty()) return base::fail(fmt::format("empty embedding for index {}", d.index));
    slot = std::move(d.vec);
  }
  std::vector<std::vector<float>> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

std::string snippet(std::string_view body) {
  const char* ws = " \t\r\n\v\f";
  auto b = body.find_first_not_of(ws);
  std::string s;
  if (b != std::string_view::npos) {
    auto e = body.find_last_not_of(ws);
    s.assign(body.substr(b, e - b + 1));
  }
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (s.size() > 256) {
    s.resize(256);
    s += "...";
  }
  return s;
}

Result<std::shared_ptr<ports::EmbeddingProvider>> New(std::string api_key, const EmbedConfig& cfg) {
  base::Duration timeout = cfg.Timeout > base::Duration::zero() ? cfg.Timeout : base::Duration(kDefaultTimeout);
  const std::string& p = cfg.Provider;
  if (p == "local" || p.empty()) {
    return std::make_shared<HttpProvider>("local", cfg.Endpoint, cfg.Model, std::string(), false, Codec::Service,
                                          timeout);
  }
  if (p == "remote-gpu") {
    return std::make_shared<HttpProvider>("remote-gpu", cfg.Endpoint, cfg.Model, std::move(api_key), false,
                                          Codec::Service, timeout);
  }
  if (p == "vendor") {
    return std::make_shared<HttpProvider>("vendor", cfg.Endpoint, cfg.Model, std::move(api_key), true, Codec::Vendor,
                                          timeout);
  }
  return base::fail(fmt::format("embed: unknown provider {}", base::quote(p)));
}

}  // namespace quorvane::embed
