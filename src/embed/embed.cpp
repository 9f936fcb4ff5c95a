/*
 * Turns texts into embedding vectors with one HTTP POST per batch. HttpProvider builds a JSON body
 * in the format its codec selects, posts it with a timeout and a response-size cap, and decodes
 * the answer with the matching decoder through base::ReadJson and AnswerRules. Transport errors
 * and non-2xx bodies have the API key masked before they reach an error text. New maps
 * cfg.Provider to a provider name, key, egress flag and codec.
 */
#include "embed/embed.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "http/client.hpp"

namespace quorvane::embed {

namespace {

using base::Error;
using base::Result;

// A body longer than this comes back marked Truncated, and Embed refuses it rather than parsing
// it.
constexpr size_t MaxResponse = 64u << 20;  // 67,108,864 bytes
// Used when cfg.Timeout is zero or negative.
constexpr auto DefaultTimeout = std::chrono::seconds(30);

// ---- Answers -----------------------------------------------------------------

// Each field reads the key of its exact spelling before any other; the answer
// must be one object and nothing else, in valid UTF-8.
constexpr base::JsonRules AnswerRules{
    .FirstValueOnly = false,
    .RepairUtf8 = false,
    .AcceptNull = false,
    .Keys = base::JsonRules::KeyOrder::EachField,
    .Whole = "an object",
    .WholeWant = "",
};

// The service format: one list of vectors under "embeddings", which must be present.
struct ServiceAnswer {
  std::vector<std::vector<float>> Embeddings;
  void BindJSON(base::JsonFields& f) {
    f.Real32Lists("embeddings", Embeddings);
    f.Require("embeddings");
  }
};

// Because a missing index reads as 0, two elements that both lack one are refused by
// DecodeVendorResponse as duplicate index 0.
struct VendorDatum {
  int64_t Index = 0;  // an element without one is the first
  std::vector<float> Embedding;
  void BindJSON(base::JsonFields& f) {
    f.Int("index", Index);
    f.Real32List("embedding", Embedding);
  }
};

// An answer with no "data" elements is refused after parsing, not here.
struct VendorAnswer {
  std::vector<VendorDatum> Data;
  void BindJSON(base::JsonFields& f) { f.ObjectList("data", Data); }
};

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

  // An empty batch returns no vectors without any request, and a blank endpoint fails before one
  // is built. The result holds exactly one vector per text, in vendor index order or service list
  // order.
  Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                const std::vector<std::string>& texts) override {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    if (Trim(endpoint_).empty()) {
      return base::Fail(fmt::format("embed: {} provider has no endpoint configured", name_));
    }
    std::string body =
        codec_ == Codec::Service ? EncodeServiceRequest(texts, model_) : EncodeVendorRequest(texts, model_);
    http::ClientRequest req;
    req.URL = endpoint_;
    req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // New passes an empty key for "local", so that provider never sends this header.
    if (!api_key_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + api_key_);
    req.Body = std::move(body);
    req.Timeout = timeout_;
    req.MaxBody = MaxResponse;
    auto resp = client_.Post(ctx, req);
    if (!resp) {
      Error cause = Scrub(resp.error().Err);
      // Each failure stage gets its own prefix; only the send stage names the provider.
      switch (resp.error().Stage) {
        case http::ClientStage::Build: return base::FailWrap(cause, "embed: build request");
        case http::ClientStage::Read: return base::FailWrap(cause, "embed: read response");
        case http::ClientStage::Send: return base::FailWrap(cause, fmt::format("embed: {} request", name_));
      }
    }
    // The body is scrubbed before Snippet cuts it, so a key split by the 256-byte cut cannot
    // escape the search.
    if (resp->Status < 200 || resp->Status > 299) {
      // The key goes before the cut, so that no piece of an echoed key survives it.
      return base::Fail(
          fmt::format("embed: {} returned status {}: {}", name_, resp->Status, Snippet(ScrubText(resp->Body))));
    }
    // A body cut at the cap cannot be a whole answer; say so instead of parsing 64 MiB.
    auto vecs = resp->Truncated ? base::Result<std::vector<std::vector<float>>>(
                                      base::Fail(fmt::format("response body exceeds {} bytes", MaxResponse)))
                : codec_ == Codec::Service ? DecodeServiceResponse(resp->Body)
                                           : DecodeVendorResponse(resp->Body);
    if (!vecs) return base::FailWrap(vecs.error(), "embed: decode response");
    // A well-formed answer with the wrong count, say 2 vectors for 3 texts, is still an error.
    if (vecs->size() != texts.size()) {
      return base::Fail(fmt::format("embed: {} returned {} vectors for {} texts", name_, vecs->size(), texts.size()));
    }
    return std::move(*vecs);
  }

 private:
  // A string of only blanks trims to empty; otherwise the span runs from the first to the last
  // non-blank byte.
  static std::string_view Trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  }

  // The key must never reach an error text, whatever a peer echoes back.
  std::string ScrubText(std::string text) const {
    // With no key there is nothing to mask, and an empty search string would match everywhere.
    if (api_key_.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(api_key_, pos)) != std::string::npos) {
      text.replace(pos, api_key_.size(), "xxxxx");
      // Skipping past the replacement stops the search from rescanning it, which would never end
      // for a key such as "xx".
      pos += 5;
    }
    return text;
  }
  // Only the text is rewritten; the error kind is kept.
  Error Scrub(const Error& e) const { return Error(ScrubText(e.Text()), e.Kind()); }

  std::string name_;
  std::string endpoint_;
  std::string model_;
  std::string api_key_;
  bool external_;
  Codec codec_;
  base::Duration timeout_;
  http::Client client_;
};

// For texts {"a","b"}, model "m" and list key "texts" the result is
// {"texts":["a","b"],"model":"m"}. An empty model leaves the "model" key out.
std::string EncodeRequest(std::string_view list_key, const std::vector<std::string>& texts, const std::string& model) {
  std::string out = "{\"";
  out += list_key;
  out += "\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    out += base::JsonQuote(texts[i]);
  }
  out += "]";
  if (!model.empty()) {
    out += ",\"model\":";
    out += base::JsonQuote(model);
  }
  out += "}";
  return out;
}
}  // namespace

std::string EncodeServiceRequest(const std::vector<std::string>& texts, const std::string& model) {
  return EncodeRequest("texts", texts, model);
}

std::string EncodeVendorRequest(const std::vector<std::string>& texts, const std::string& model) {
  return EncodeRequest("input", texts, model);
}

Result<std::vector<std::vector<float>>> DecodeServiceResponse(std::string_view body) {
  ServiceAnswer answer;
  if (auto st = base::ReadJson(body, answer, AnswerRules); !st) return std::unexpected(st.error());
  return std::move(answer.Embeddings);
}

Result<std::vector<std::vector<float>>> DecodeVendorResponse(std::string_view body) {
  // Every element's shape is checked before the index rules.
  VendorAnswer answer;
  if (auto st = base::ReadJson(body, answer, AnswerRules); !st) return std::unexpected(st.error());
  if (answer.Data.empty()) return base::Fail(fmt::format("missing {} field", base::Quote("data")));

  // Slots are filled by each element's index, so the index values must cover 0..n-1 once each.
  // Data indexed 1 then 0 comes out as [vector of 0, vector of 1].
  const int64_t n = static_cast<int64_t>(answer.Data.size());
  std::vector<std::optional<std::vector<float>>> slots(answer.Data.size());
  for (auto& d : answer.Data) {
    if (d.Index < 0 || d.Index >= n)
      return base::Fail(fmt::format("embedding index {} out of range (have {})", d.Index, n));
    auto& slot = slots[static_cast<size_t>(d.Index)];
    if (slot) return base::Fail(fmt::format("duplicate embedding index {}", d.Index));
    // An element with no numbers is refused even when its index is valid.
    if (d.Embedding.empty()) return base::Fail(fmt::format("empty embedding for index {}", d.Index));
    slot = std::move(d.Embedding);
  }
  std::vector<std::vector<float>> out;
  out.reserve(slots.size());
  // Every slot is set here: n in-range indexes with no duplicate fill all n slots.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// An all-blank body yields an empty snippet. Only line feeds become blanks; a carriage return
// inside the text stays.
std::string Snippet(std::string_view body) {
  const char* ws = " \t\r\n\v\f";
  auto b = body.find_first_not_of(ws);
  std::string s;
  if (b != std::string_view::npos) {
    auto e = body.find_last_not_of(ws);
    s = base::Excerpt(body.substr(b, e - b + 1), SnippetBytes);
  }
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Both "local" and an empty name build the local provider, and that provider drops the key. Only
// "vendor" uses the vendor format and reports itself as external. Any other name is an error, with
// the name quoted.
Result<std::shared_ptr<ports::EmbeddingProvider>> New(std::string api_key, const EmbedConfig& cfg) {
  base::Duration timeout = cfg.Timeout > base::Duration::zero() ? cfg.Timeout : base::Duration(DefaultTimeout);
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
  return base::Fail(fmt::format("embed: unknown provider {}", base::Quote(p)));
}

}  // namespace quorvane::embed
