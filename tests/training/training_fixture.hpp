#pragma once
// The model and embedding services of the training integration tests: local
// HTTP servers speaking the Ollama chat and the embedding service formats.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace qvtest {

// The model's answer to one user prompt: spam with one rule per known subject
// word; "Maybe" is answered below the confidence floor, and "watches" comes
// with a second rule that does not compile.
inline std::string VerdictFor(const std::string& prompt) {
  struct Known {
    std::string Word, Name;
  } known[] = {{"WON a prize", "prize"},
               {"cheap pills", "pills"},
               {"Final notice", "notice"},
               {"Rabatt", "rabatt"},
               {"cheap watches", "watches"}};
  nlohmann::json v = {{"label", "spam"}, {"verdict", "deny"}, {"confidence", 0.9}, {"rationale", "bulk offer"}};
  nlohmann::json sigs = nlohmann::json::array();
  if (prompt.find("Maybe spam") != std::string::npos) v["confidence"] = 0.5;
  for (const auto& k : known) {
    if (prompt.find(k.Word) == std::string::npos) continue;
    sigs.push_back({{"name", k.Name},
                    {"expr", "icontains(subject, \"" + k.Name + "\")"},
                    {"weight", 10},
                    {"evidence", "subject word"}});
    if (k.Name == "watches") sigs.push_back({{"name", "broken"}, {"expr", "icontains(subject,"}, {"weight", 1}});
  }
  v["signatures"] = sigs;
  return v.dump();
}

// An Ollama chat answer whose message is the given text.
inline HttpReply OllamaReply(const std::string& content) {
  nlohmann::json answer = {{"model", "llama3"},
                           {"message", {{"role", "assistant"}, {"content", content}}},
                           {"done", true},
                           {"done_reason", "stop"}};
  HttpReply reply;
  reply.Body = answer.dump();
  return reply;
}

inline FakeHttpServer::Handler ModelServer() {
  return [](const HttpRequest& r) {
    std::string prompt;
    auto doc = nlohmann::json::parse(r.Body, nullptr, false);
    if (doc.is_object() && doc.contains("messages"))
      for (const auto& m : doc["messages"])
        if (m.value("role", "") == "user") prompt = m.value("content", "");
    return OllamaReply(VerdictFor(prompt));
  };
}

// Width of the vectors EmbeddingServer answers with.
inline constexpr int EmbeddingDims = 10;

// One direction per key word of the fixtures' subjects and one for all other
// texts, so a stored spam vector is near its own message only.
inline FakeHttpServer::Handler EmbeddingServer() {
  return [](const HttpRequest& r) {
    static const char* const words[] = {"prize", "pills", "notice", "rabatt", "watches", "coins", "zzz", "maybe"};
    nlohmann::json out = nlohmann::json::array();
    auto doc = nlohmann::json::parse(r.Body, nullptr, false);
    if (doc.is_object() && doc.contains("texts")) {
      for (const auto& t : doc["texts"]) {
        std::string s = t.get<std::string>();
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t axis = std::size(words);
        for (size_t i = 0; i < std::size(words) && axis == std::size(words); ++i)
          if (s.find(words[i]) != std::string::npos) axis = i;
        nlohmann::json v = nlohmann::json::array();
        for (int i = 0; i < EmbeddingDims; ++i) v.push_back(static_cast<size_t>(i) == axis ? 1.0 : 0.0);
        out.push_back(v);
      }
    }
    HttpReply reply;
    reply.Body = nlohmann::json{{"embeddings", out}}.dump();
    return reply;
  };
}

inline std::vector<std::string> RequestBodies(FakeHttpServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.Requests()) out.push_back(r.Body);
  return out;
}

}  // namespace qvtest
