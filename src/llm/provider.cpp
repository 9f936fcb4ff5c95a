/*
 * Sends one classification prompt to a chat model over HTTP and turns the reply into a verdict.
 * New picks one of three wire formats from the configured provider name and fills in defaults for
 * endpoint, model and timeout. For each call, ChatProvider encodes the request body for that wire
 * and posts it. It then records latency and outcome on the recorder, decodes the wire's answer
 * record into plain text and a truncation flag, and hands the text to ParseVerdict. The API key
 * passes through Scrub before any log line or error text leaves the class.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "llm/llm.hpp"
#include "llm/prompt.hpp"

namespace quorvane::llm {

namespace {

namespace d = domain;

// Used when the configured timeout is zero or negative.
constexpr auto DefaultTimeout = std::chrono::seconds(30);

// Selects both the request encoder and the answer decoder in Call; New maps provider names onto
// it.
enum class Wire { Claude, Mistral, Ollama };

// The answer text and whether the token budget cut it.
struct Answer {
  std::string Text;
  // Set from each wire's stop or finish reason; Call reads it only to explain a verdict that fails
  // to parse.
  bool Truncated = false;
};

// The answer records. Keys match without regard to letter case and others
// are ignored; a list element that is not an object is named "the answer" in
// the error, as the whole answer is.
struct ChatMessage {
  std::string Role, Content;
  void BindJSON(base::JsonFields& f) {
    f.Text("role", Role);
    f.Text("content", Content);
  }
};

struct ClaudeBlock {
  std::string Type, Text;
  void BindJSON(base::JsonFields& f) {
    f.Text("type", Type);
    f.Text("text", Text);
  }
};

struct ClaudeAnswer {
  std::vector<ClaudeBlock> Content;
  std::string StopReason;
  void BindJSON(base::JsonFields& f) {
    f.ObjectList("content", Content, "the answer");
    f.Text("stop_reason", StopReason);
  }
};

struct MistralChoice {
  ChatMessage Message;
  std::string FinishReason;
  void BindJSON(base::JsonFields& f) {
    f.Object("message", Message);
    f.Text("finish_reason", FinishReason);
  }
};

struct MistralAnswer {
  std::vector<MistralChoice> Choices;
  void BindJSON(base::JsonFields& f) { f.ObjectList("choices", Choices, "the answer"); }
};

struct OllamaAnswer {
  ChatMessage Message;
  bool Done = false;
  std::string DoneReason;
  void BindJSON(base::JsonFields& f) {
    f.Object("message", Message);
    f.Bool("done", Done);
    f.Text("done_reason", DoneReason);
  }
};

// Default rules, shared by every answer record.
constexpr base::JsonRules AnswerRules;

// Joins the text of every text block in order, so an answer split over two blocks reads as one; it
// is marked cut when the stop reason is max_tokens.
base::Result<Answer> DecodeClaude(std::string_view body) {
  ClaudeAnswer wire;
  if (auto st = base::ReadJson(body, wire, AnswerRules); !st) return std::unexpected(st.error());
  Answer a;
  for (const auto& block : wire.Content) {
    if (block.Type == "text") a.Text += block.Text;  // other block kinds carry no answer text
  }
  a.Truncated = wire.StopReason == "max_tokens";
  return a;
}

// With no choices the text stays empty, which Call then reports as an empty response.
base::Result<Answer> DecodeMistral(std::string_view body) {
  MistralAnswer wire;
  if (auto st = base::ReadJson(body, wire, AnswerRules); !st) return std::unexpected(st.error());
  Answer a;
  if (!wire.Choices.empty()) {  // only the first choice is read
    a.Text = std::move(wire.Choices.front().Message.Content);
    a.Truncated = wire.Choices.front().FinishReason == "length";
  }
  return a;
}

// This answer holds a single message; a done reason of "length" marks it as cut.
base::Result<Answer> DecodeOllama(std::string_view body) {
  OllamaAnswer wire;
  if (auto st = base::ReadJson(body, wire, AnswerRules); !st) return std::unexpected(st.error());
  return Answer{std::move(wire.Message.Content), wire.DoneReason == "length"};
}

// The Claude encoder passes false because it sends the system prompt as a top-level field, so its
// list holds only the user turn.
void WriteMessages(base::JsonWriter& w, std::string_view system, std::string_view user, bool with_system) {
  w.Key("messages").BeginArray();
  if (with_system) w.BeginObject().Field("role", "system").Field("content", system).EndObject();
  w.BeginObject().Field("role", "user").Field("content", user).EndObject();
  w.EndArray();
}

// One instance serves one configured provider; its fields are set once in the constructor and only
// read afterwards.
class ChatProvider final : public ports::LLMProvider {
 public:
  ChatProvider(Wire wire, std::string name, std::string endpoint, std::string model, std::string api_key,
               base::Duration timeout, Options opts)
      : wire_(wire),
        name_(std::move(name)),
        endpoint_(std::move(endpoint)),
        model_(std::move(model)),
        api_key_(std::move(api_key)),
        timeout_(timeout),
        log_(std::move(opts.Logger)),
        rec_(std::move(opts.Recorder)) {}

  std::string Name() const override { return name_; }

  base::Result<d::LLMVerdict> ClassifyContent(const base::Context& ctx, const d::Message& msg) override {
    return Call(ctx, ClassifyContentPrompt(msg));
  }

  base::Result<d::LLMVerdict> ClassifySender(const base::Context& ctx, const d::SenderID& sender,
                                             const std::vector<d::Message>& samples) override {
    return Call(ctx, ClassifySenderPrompt(sender.Address, sender.Domain, samples));
  }

 private:
  // Every wire sends and accepts JSON; the key goes in the header its wire expects and is left out
  // when empty.
  base::Result<d::LLMVerdict> Call(const base::Context& ctx, const std::string& user_prompt) {
    http::ClientRequest req;
    req.URL = endpoint_;
    req.Timeout = timeout_;
    req.MaxBody = MaxAnswerBytes;
    req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    switch (wire_) {
      case Wire::Claude:
        req.Body = EncodeClaudeRequest(model_, MaxTokens, SystemPrompt(), user_prompt);
        req.Headers.emplace_back("anthropic-version", "2023-06-01");
        if (!api_key_.empty()) req.Headers.emplace_back("x-api-key", api_key_);
        break;
      case Wire::Mistral:
        req.Body = EncodeMistralRequest(model_, MaxTokens, SystemPrompt(), user_prompt);
        if (!api_key_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + api_key_);
        break;
      case Wire::Ollama:
        req.Body = EncodeOllamaRequest(model_, SystemPrompt(), user_prompt);
        if (!api_key_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + api_key_);
        break;
    }
    // Written only when a logger was given; the endpoint and model are configured text, so they
    // are scrubbed like every other text that leaves the class.
    if (log_) log_->Debugf("{}", Scrub(fmt::format("llm/{} POST {} model={}", name_, endpoint_, model_)));

    auto started = std::chrono::steady_clock::now();
    auto resp = client_.Post(ctx, req);
    // A request that could not even be built was never sent and is not counted.
    if (!resp && resp.error().Stage == http::ClientStage::Build) return Fail(resp.error().Err, "new request");
    // An answer whose headers arrived counts as sent, whatever happens to its body.
    const http::ClientResponse& got = resp ? *resp : resp.error().Partial;
    // Status 0 means no headers arrived; latency then falls back to the time measured from just
    // before the post.
    bool answered = got.Status != 0;
    rec_->LLMLatency(name_, answered ? got.HeaderTime : base::Duration(std::chrono::steady_clock::now() - started));
    // A 2xx whose body then failed to read is still recorded as ok.
    rec_->LLMCall(name_, answered && got.Status >= 200 && got.Status <= 299 ? "ok" : "error");
    // No headers and a failed post: the transport error is all there is to report.
    if (!resp && !answered) return Fail(resp.error().Err, "do request");
    // This check comes before the body error, so that an error status whose body broke off still
    // reports its status and the part that was read.
    if (got.Status < 200 || got.Status > 299) {
      // An error body that broke off keeps what was read. The key goes before
      // the cut, so that no piece of an echoed key survives it.
      std::string body = Scrub(got.Body);
      if (body.size() > MaxErrorBytes) body.resize(MaxErrorBytes);
      return base::Fail(fmt::format("llm/{}: HTTP {}: {}", name_, got.Status, base::TrimSpace(body)));
    }
    // A 2xx whose body could not be read completely; a partial body is never decoded.
    if (!resp) return Fail(resp.error().Err, "read body");

    // Placeholder only; the switch below covers every Wire value and always replaces it.
    base::Result<Answer> answer = std::unexpected(base::Error());
    switch (wire_) {
      case Wire::Claude: answer = DecodeClaude(resp->Body); break;
      case Wire::Mistral: answer = DecodeMistral(resp->Body); break;
      case Wire::Ollama: answer = DecodeOllama(resp->Body); break;
    }
    if (!answer) return Fail(answer.error(), "decode response");
    // A record that decoded but held no answer text, e.g. a Mistral answer with no choices.
    if (answer->Text.empty()) return base::Fail("llm: empty response from provider");

    auto verdict = ParseVerdict(answer->Text);
    if (!verdict) {
      // A cut answer may have lost the end of the verdict object, so the cut is reported in place
      // of the parse error.
      if (answer->Truncated) return base::Fail("llm: response truncated (token budget exhausted)");
      // The parser quotes the answer, which a server could have filled with the key.
      return base::Fail(base::Error(Scrub(verdict.error().Text()), verdict.error().Kind()));
    }
    // The rules are handed on as written: the trainer cuts an answer to its
    // cap before it compiles any, however many the answer holds.
    return verdict;
  }

  // The key never reaches a log line or an error text, whatever a transport
  // error quotes or a server echoes back.
  std::string Scrub(std::string text) const {
    if (api_key_.empty()) return text;
    // Scanning resumes after the inserted marker, so the marker itself is never searched again;
    // e.g. key "k1" in "k1-k1" gives two markers.
    for (size_t pos = 0; (pos = text.find(api_key_, pos)) != std::string::npos; pos += RedactedKey.size()) {
      text.replace(pos, api_key_.size(), RedactedKey);
    }
    return text;
  }

  // Keeps the cause's kind and prefixes the provider name and step, e.g. "llm/ollama: do request:
  // " followed by the scrubbed cause.
  std::unexpected<base::Error> Fail(const base::Error& cause, std::string_view step) const {
    return base::Fail(base::Error(fmt::format("llm/{}: {}: {}", name_, step, Scrub(cause.Text())), cause.Kind()));
  }

  Wire wire_;
  std::string name_;
  std::string endpoint_;
  std::string model_;
  std::string api_key_;
  base::Duration timeout_;
  std::shared_ptr<ports::Logger> log_;
  std::shared_ptr<ports::Recorder> rec_;
  http::Client client_;
};

// An empty configured value counts as unset.
std::string OrDefault(const std::string& configured, std::string_view fallback) {
  return configured.empty() ? std::string(fallback) : configured;
}

}  // namespace

// A null logger is stored as given; Call checks the logger before each use.
Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}

// A null recorder is ignored, so the NoRecorder that New sets first stays in place and Call can
// use rec_ without a null check.
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder) {
  return [recorder = std::move(recorder)](Options& o) {
    if (recorder) o.Recorder = recorder;
  };
}

// A max_tokens below 1 is replaced by MaxTokens, so the field is always present; an empty system
// prompt is left out.
std::string EncodeClaudeRequest(std::string_view model, int max_tokens, std::string_view system,
                                std::string_view user) {
  base::JsonWriter w;
  w.BeginObject().Field("model", model).Field("max_tokens", max_tokens < 1 ? MaxTokens : max_tokens);
  if (!system.empty()) w.Field("system", system);
  WriteMessages(w, system, user, false);
  return w.EndObject().Take();
}

// max_tokens is omitted only when it is exactly zero; temperature 0 is always sent.
std::string EncodeMistralRequest(std::string_view model, int max_tokens, std::string_view system,
                                 std::string_view user) {
  base::JsonWriter w;
  w.BeginObject().Field("model", model);
  WriteMessages(w, system, user, true);
  if (max_tokens != 0) w.Field("max_tokens", max_tokens);
  w.Key("temperature").Integer(0);
  return w.EndObject().Take();
}

// Streaming is turned off so that the server answers with one JSON object, which DecodeOllama
// reads whole.
std::string EncodeOllamaRequest(std::string_view model, std::string_view system, std::string_view user) {
  base::JsonWriter w;
  w.BeginObject().Field("model", model);
  WriteMessages(w, system, user, true);
  w.Field("stream", false);
  return w.EndObject().Take();
}

// Options run in order, so a later option of the same kind wins; a null option is skipped.
base::Result<std::shared_ptr<ports::LLMProvider>> New(const config::LLMConfig& cfg, std::string api_key,
                                                      const std::vector<Option>& opts) {
  Options o;
  o.Recorder = ports::NoRecorder();
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  base::Duration timeout = cfg.Timeout > base::Duration::zero() ? cfg.Timeout : base::Duration(DefaultTimeout);
  // An empty provider name selects mistral; any other name must match one of the three exactly, in
  // lower case.
  const std::string name = cfg.Provider.empty() ? "mistral" : cfg.Provider;
  Wire wire;
  std::string_view endpoint, model;
  if (name == "claude") {
    wire = Wire::Claude;
    endpoint = DefaultClaudeEndpoint;
    model = "claude-opus-4-8";
  } else if (name == "mistral") {
    wire = Wire::Mistral;
    endpoint = DefaultMistralEndpoint;
    model = "mistral-small-latest";
  } else if (name == "ollama") {
    wire = Wire::Ollama;
    endpoint = DefaultOllamaEndpoint;
    model = "llama3";
  } else {
    // The error quotes the name as it was configured.
    return base::Fail(fmt::format("llm: unknown provider {}", base::Quote(cfg.Provider)));
  }
  // A configured endpoint or model replaces the wire's default only when it is non-empty.
  return std::make_shared<ChatProvider>(wire, name, OrDefault(cfg.Endpoint, endpoint), OrDefault(cfg.Model, model),
                                        std::move(api_key), timeout, std::move(o));
}

}  // namespace quorvane::llm
