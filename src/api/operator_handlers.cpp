// Operator console handlers: list entries, signatures, decision search,
// statistics, training passes and stored messages with their release. The
// operator check has run before any of them. A collaborator the server was
// built without is answered like that collaborator's failure.

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/text.hpp"
#include "classifier/expr/expr.hpp"
#include "domain/json.hpp"

namespace quorvane::api {

namespace {

using namespace std::chrono_literals;
namespace d = domain;

// Each handler checks its input, builds a domain value, calls one collaborator from deps_, then
// answers 200 with JSON or writes an error. Request structs read JSON fields by name through
// BindJSON. DTO and wrapper structs each have an EncodeJSON overload that WriteJSON selects by
// type. In most handlers the input checks come before the collaborator check, so a malformed
// request is refused as bad even when that collaborator is absent. Reputation entries and
// signatures written here are marked with the Human source.
constexpr int64_t DecisionSearchDefault = 100;
constexpr int64_t DecisionSearchMax = 500;
// Sets the start of the HandleStats count and is also echoed as window_hours, so the reported
// window always matches the counted one.
constexpr int64_t StatsWindowHours = 24;

// A field missing from the JSON keeps its default: an empty scope_kind gives a global scope, and a
// confidence of 0 passes the range check.
struct SetReputationRequest {
  std::string SubjectType;
  std::string SubjectValue;
  std::string Verdict;
  std::string ScopeKind;
  std::string ScopeValue;
  double Confidence = 0;
  std::string Evidence;

  void BindJSON(JSONFields& f) {
    f.Text("subject_type", SubjectType);
    f.Text("subject_value", SubjectValue);
    f.Text("verdict", Verdict);
    f.Text("scope_kind", ScopeKind);
    f.Text("scope_value", ScopeValue);
    f.Real("confidence", Confidence);
    f.Text("evidence", Evidence);
  }
};

// The upsert is keyed by name. Enabled defaults to false, so a body without "enabled" stores a
// disabled signature.
struct UpsertSignatureRequest {
  int64_t ID = 0;  // accepted and ignored: signatures are known by name
  std::string Name;
  std::string Expr;
  double Weight = 0;
  bool Enabled = false;
  std::string Evidence;

  void BindJSON(JSONFields& f) {
    f.Int("id", ID);
    f.Text("name", Name);
    f.Text("expr", Expr);
    f.Real("weight", Weight);
    f.Bool("enabled", Enabled);
    f.Text("evidence", Evidence);
  }
};

// With no body, every field keeps its default: no sources, 0 escalations and no dry run.
struct TrainRequest {
  std::vector<std::string> Sources;
  int64_t MaxEscalations = 0;
  bool DryRun = false;

  void BindJSON(JSONFields& f) {
    f.TextList("sources", Sources);
    f.Int("max_escalations", MaxEscalations);
    f.Bool("dry_run", DryRun);
  }
};

struct SignatureDTO {
  int64_t ID = 0;
  std::string Name;
  std::string Expr;
  double Weight = 0;
  bool Enabled = false;
  std::string Source;
  std::string Evidence;
};

SignatureDTO ToSignatureDTO(const d::Signature& s) {
  return SignatureDTO{s.ID, s.Name, s.Expr, s.Weight, s.Enabled, std::string(d::ToText(s.Source)), s.Evidence};
}

void EncodeJSON(base::JsonWriter& w, const SignatureDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("name", v.Name);
  w.Field("expr", v.Expr);
  w.Key("weight").Real(v.Weight);
  w.Field("enabled", v.Enabled);
  w.Field("source", v.Source);
  w.Field("evidence", v.Evidence);
  w.EndObject();
}

// Gives WriteJSON a distinct type, so a plain status text is encoded as {"status": ...}.
struct Status {
  std::string Text;
};
void EncodeJSON(base::JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.Field("status", s.Text);
  w.EndObject();
}

// Wraps the store's counts so the answer also carries the window they were counted over.
struct Stats {
  ports::DecisionCounts Counts;
};
void EncodeJSON(base::JsonWriter& w, const Stats& s) {
  w.BeginObject();
  w.Key("by_action");
  api::EncodeJSON(w, s.Counts.ByAction);
  w.Key("by_verdict");
  api::EncodeJSON(w, s.Counts.ByVerdict);
  w.Field("total", s.Counts.Total);
  w.Field("window_hours", StatsWindowHours);
  w.EndObject();
}

// Encoding is left entirely to the domain's own writer.
struct TrainingStatsJSON {
  d::TrainingStats Stats;
};
void EncodeJSON(base::JsonWriter& w, const TrainingStatsJSON& s) {
  d::WriteJson(w, s.Stats);
}

// Exact texts only: letter case counts and blanks are not removed.
std::optional<d::SubjectType> ParseSubjectType(std::string_view s) {
  return d::Parse<d::SubjectType>(s);
}

// A verdict to put on a list: "unknown" is none.
std::optional<d::Verdict> ParseListVerdict(std::string_view s) {
  auto v = d::Parse<d::Verdict>(s);
  // Text that fails to parse is already nullopt here; "unknown" parses but is dropped as well.
  // Either way the caller answers "invalid verdict".
  if (v == d::Verdict::Unknown) return std::nullopt;
  return v;
}

std::optional<d::Scope> ParseScope(std::string_view kind, std::string_view value) {
  // An empty kind, or one that parses as Global, gives a global scope and ignores any scope_value.
  // A recipient or recipient-domain kind needs a non-blank value. Anything else, including an
  // unparsable kind, is refused.
  if (kind.empty()) return d::Scope{d::ScopeKind::Global, ""};
  const auto k = d::Parse<d::ScopeKind>(kind);
  if (k == d::ScopeKind::Global) return d::Scope{d::ScopeKind::Global, ""};
  if ((k == d::ScopeKind::Recipient || k == d::ScopeKind::RecipientDomain) && !base::IsBlank(value)) {
    return d::Scope{*k, std::string(value)};
  }
  return std::nullopt;
}

// Whether the request declares a body: a length other than 0, or one not
// known in advance.
bool DeclaresBody(const http::Request& req) {
  // Transfer-Encoding means the length is not known in advance, so a body is assumed.
  if (req.Headers.Has("Transfer-Encoding")) return true;
  if (!req.Body.empty()) return true;
  std::string_view cl = base::TrimAsciiSpace(req.Header("Content-Length"));
  // A Content-Length of "0", "000" or blank declares no body; "12" declares one.
  return !cl.empty() && cl.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

void Server::HandleWhoami(http::Request& req, http::Response& res) {
  auto op = OperatorFrom(req);
  // The operator check has already passed, so a missing operator here is a server fault rather
  // than a client error.
  if (!op) return ServerError(res, "no operator");
  WriteJSON(res, 200, *op);
}

void Server::HandleListReputation(http::Request& req, http::Response& res) {
  if (!deps_.Reputation) return ServerError(res, "lookup failed");
  d::SenderID sender{req.Query("address"), req.Query("domain")};
  auto entry = deps_.Reputation->Resolve(req.Context, sender, req.Query("recipient"));
  // The outer result reports a failed lookup; the inner optional is empty when no entry matches.
  if (!entry) return ServerError(res, "lookup failed");
  std::vector<ReputationDTO> out;
  // The answer is always a list: empty when nothing matched, otherwise the single resolved entry.
  if (*entry) out.push_back(ToReputationDTO(**entry));
  WriteJSON(res, 200, out);
}

void Server::HandleSetReputation(http::Request& req, http::Response& res) {
  SetReputationRequest body;
  if (!DecodeJSON(req, body)) return BadRequest(res, InvalidBodyMessage);
  const auto subject_type = ParseSubjectType(body.SubjectType);
  if (!subject_type || base::IsBlank(body.SubjectValue)) {
    return BadRequest(res, "subject_type and subject_value are required");
  }
  const auto verdict = ParseListVerdict(body.Verdict);
  if (!verdict) return BadRequest(res, "invalid verdict");
  auto scope = ParseScope(body.ScopeKind, body.ScopeValue);
  if (!scope) return BadRequest(res, "invalid scope");
  // As the command line: a confidence is a share, 0 to 1.
  if (!std::isfinite(body.Confidence) || body.Confidence < 0 || body.Confidence > 1) {
    return BadRequest(res, "invalid confidence");
  }

  // The collaborator is checked only after every input check, so bad input is reported first.
  if (!deps_.Reputation) return ServerError(res, "set failed");
  d::ReputationEntry e;
  e.SubjectType = *subject_type;
  e.SubjectValue = body.SubjectValue;
  e.Verdict = *verdict;
  e.Scope = *scope;
  e.Confidence = body.Confidence;
  e.Source = d::Source::Human;
  e.Evidence = body.Evidence;
  auto stored = deps_.Reputation->Set(req.Context, e);
  if (!stored) return ServerError(res, "set failed");
  // The answer shows the entry Set returned, not the one built above.
  WriteJSON(res, 200, ToReputationDTO(*stored));
}

void Server::HandleListSignatures(http::Request& req, http::Response& res) {
  if (!deps_.Signatures) return ServerError(res, "list failed");
  auto sigs = deps_.Signatures->List(req.Context);
  if (!sigs) return ServerError(res, "list failed");
  std::vector<SignatureDTO> out;
  out.reserve(sigs->size());
  for (const auto& s : *sigs) out.push_back(ToSignatureDTO(s));
  WriteJSON(res, 200, out);
}

void Server::HandleUpsertSignature(http::Request& req, http::Response& res) {
  UpsertSignatureRequest body;
  if (!DecodeJSON(req, body)) return BadRequest(res, InvalidBodyMessage);
  if (body.Name.empty() || body.Expr.empty()) return BadRequest(res, "name and expr are required");
  // A rule the classifier cannot compile would be stored and then skipped
  // at every load: refuse it here, with the compiler's own words.
  if (auto prog = classifier::expr::Compile(body.Expr); !prog) return BadRequest(res, prog.error().Text());

  if (!deps_.Signatures) return ServerError(res, "upsert failed");
  d::Signature s;
  s.Name = body.Name;
  s.Expr = body.Expr;
  s.Weight = body.Weight;
  s.Enabled = body.Enabled;
  s.Source = d::Source::Human;
  s.Evidence = body.Evidence;
  auto stored = deps_.Signatures->Upsert(req.Context, s);
  if (!stored) return ServerError(res, "upsert failed");
  WriteJSON(res, 200, ToSignatureDTO(*stored));
}

void Server::HandleDeleteSignature(http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) return BadRequest(res, "invalid id");
  // A missing collaborator and a failed Delete both produce the same error answer.
  if (!deps_.Signatures || !deps_.Signatures->Delete(req.Context, *id)) return ServerError(res, "delete failed");
  WriteJSON(res, 200, Status{"deleted"});
}

void Server::HandleSearchDecisions(http::Request& req, http::Response& res) {
  ports::DecisionFilter f;
  f.Recipient = req.Query("recipient");
  f.Sender = req.Query("sender");
  // A bound that does not read as RFC 3339 is left open rather than refused.
  if (std::string since = req.Query("since"); !since.empty()) {
    if (auto t = base::ParseRfc3339(since)) f.Since = *t;
  }
  if (std::string until = req.Query("until"); !until.empty()) {
    if (auto t = base::ParseRfc3339(until)) f.Until = *t;
  }
  // The default and cap come from DecisionSearchDefault and DecisionSearchMax.
  f.Limit = QueryIntClamped(req, "limit", DecisionSearchDefault, DecisionSearchMax);
  // A negative offset becomes 0: offset=-5 reads from the start.
  f.Offset = std::max<int64_t>(QueryInt(req, "offset", 0), 0);
  if (!deps_.Decisions) return ServerError(res, "search failed");
  auto found = deps_.Decisions->Search(req.Context, f);
  if (!found) return ServerError(res, "search failed");
  WriteJSON(res, 200, ToDecisionDTOs(*found));
}

void Server::HandleStats(http::Request& req, http::Response& res) {
  // The window is measured back from the server clock: at 12:00, counting starts at 12:00 the
  // previous day.
  base::Time since = now_().Add(-std::chrono::duration_cast<base::Duration>(std::chrono::hours(StatsWindowHours)));
  // Counted by the store over the whole window, not over a capped listing.
  if (!deps_.Decisions) return ServerError(res, "stats failed");
  auto counts = deps_.Decisions->CountSince(req.Context, since);
  if (!counts) return ServerError(res, "stats failed");
  WriteJSON(res, 200, Stats{std::move(*counts)});
}

void Server::HandleTrain(http::Request& req, http::Response& res) {
  TrainRequest body;
  // A bare POST trains with the defaults. A declared body must decode, or the request is refused.
  if (DeclaresBody(req) && !DecodeJSON(req, body)) return BadRequest(res, InvalidBodyMessage);
  // Unlike other handlers, this checks the collaborator before any training option is read, and
  // the error names the cause.
  if (!deps_.Trainer) return ServerError(res, "training failed: training is not configured");
  d::TrainOptions opts;
  opts.Sources = body.Sources;
  opts.MaxEscalations = body.MaxEscalations;
  opts.DryRun = body.DryRun;
  auto stats = deps_.Trainer->Run(req.Context, opts);
  // The trainer's own error text is passed on to the operator.
  if (!stats) return ServerError(res, "training failed: " + stats.error().Text());
  WriteJSON(res, 200, TrainingStatsJSON{std::move(*stats)});
}

void Server::HandleOperatorGetMessage(http::Request& req, http::Response& res) {
  // MessageFromPath writes its own error answer when it fails, so an empty result means the
  // response is already written.
  auto found = MessageFromPath(req, res);
  if (!found) return;
  WriteJSON(res, 200, ToStoredMessageDTO(found->Message));
}

void Server::HandleOperatorRelease(http::Request& req, http::Response& res) {
  auto found = MessageFromPath(req, res);
  if (!found) return;
  if (!deps_.Reinjector || !deps_.Reinjector->Reinject(req.Context, found->Message)) {
    return ServerError(res, "release failed");
  }
  // The operator is looked up only for the log line. If none is found, the release still stands
  // and the UID is logged empty.
  auto op = OperatorFrom(req);
  Logf(ports::LogLevel::Info, fmt::format("operator {} released quarantined message {} ({})", op ? op->UID : "",
                                          found->ID, found->Message.Recipient));
  WriteJSON(res, 200, Status{"released"});
}

}  // namespace quorvane::api
