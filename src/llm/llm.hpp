#pragma once
// Language-model providers: one HTTP POST of JSON per classification to the
// Anthropic Messages API ("claude"), the Mistral chat-completions API
// ("mistral") or an Ollama chat server ("ollama"), carrying the system prompt
// and a user prompt built from an already pseudonymized message. No retries,
// no streaming, no state kept between calls.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ports/recorder.hpp"
#include "ports/ports.hpp"

namespace quorvane::llm {

inline constexpr size_t MaxAnswerBytes = 1 << 20;  // a longer answer is cut and will not decode
inline constexpr size_t MaxErrorBytes = 2048;      // of an error answer, quoted in the error text
inline constexpr int MaxTokens = 1024;
inline constexpr std::string_view RedactedKey = "***REDACTED***";

inline constexpr std::string_view DefaultClaudeEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view DefaultMistralEndpoint = "https://api.mistral.ai/v1/chat/completions";
inline constexpr std::string_view DefaultOllamaEndpoint = "http://127.0.0.1:11434/api/chat";

struct Options {
  std::shared_ptr<ports::Logger> Logger;
  std::shared_ptr<ports::Recorder> Recorder;
};
using Option = std::function<void(Options&)>;

// The logger, also none (then nothing is logged).
Option WithLogger(std::shared_ptr<ports::Logger> logger);
// The recorder; none keeps the no-op recorder.
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder);

// The provider that cfg.Provider names exactly ("mistral" when empty), with
// the configured endpoint and model or that provider's defaults. The API key
// may be empty: then no key header is sent. Fails with
// "llm: unknown provider %q". No request is made here.
base::Result<std::shared_ptr<ports::LLMProvider>> New(const config::LLMConfig& cfg, std::string api_key,
                                                      const std::vector<Option>& opts = {});

// Request bodies, keys in the order the services document.
std::string EncodeClaudeRequest(std::string_view model, int max_tokens, std::string_view system, std::string_view user);
std::string EncodeMistralRequest(std::string_view model, int max_tokens, std::string_view system,
                                 std::string_view user);
std::string EncodeOllamaRequest(std::string_view model, std::string_view system, std::string_view user);

}  // namespace quorvane::llm
