// The mail trace: what was decided about the signed-in recipient's mail, one
// entry per recorded decision with a sentence in plain words.

#include <chrono>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/text.hpp"
#include "web/trace.hpp"

namespace quorvane::api {

namespace {

using namespace std::chrono_literals;

constexpr int64_t TraceDefaultLimit = 50;
constexpr int64_t TraceMaxLimit = 500;
constexpr base::Duration TraceDefaultWindow = 90 * 24h;

struct TraceEntryDTO {
  std::string Sender;
  std::string Recipient;
  std::string Subject;
  std::string Verdict;
  std::string Action;
  std::string Reason;
  std::string Stage;
  std::string GreylistState;  // left out when empty
  std::string Timestamp;
};

void EncodeJSON(base::JsonWriter& w, const TraceEntryDTO& v) {
  w.BeginObject();
  w.Field("sender", v.Sender);
  w.Field("recipient", v.Recipient);
  w.Field("subject", v.Subject);
  w.Field("verdict", v.Verdict);
  w.Field("action", v.Action);
  w.Field("reason", v.Reason);
  w.Field("stage", v.Stage);
  if (!v.GreylistState.empty()) w.Field("greylist_state", v.GreylistState);
  w.Field("timestamp", v.Timestamp);
  w.EndObject();
}

TraceEntryDTO ToTraceEntryDTO(const domain::Decision& d) {
  return TraceEntryDTO{d.Sender,
                       d.Recipient,
                       d.Subject,
                       std::string(domain::ToText(d.Verdict)),
                       std::string(domain::ToText(d.Action)),
                       web::TraceReason(d),
                       std::string(domain::ToText(d.Stage)),
                       d.GreylistState,
                       FormatAPITime(d.CreatedAt)};
}

}  // namespace

void Server::HandleTrace(http::Request& req, http::Response& res) {
  const std::string rcpt = RecipientFrom(req);
  if (rcpt.empty()) return Unauthorized(res, "recipient session required");
  const std::string domain = EmailDomain(rcpt);
  if (domain.empty() || !protected_.contains(domain)) return NotFound(res, "trace not available");

  const int64_t limit = QueryIntClamped(req, "limit", TraceDefaultLimit, TraceMaxLimit);
  base::Time since = now_().Add(-TraceDefaultWindow);
  bool has_since = false;
  std::string since_text = req.Query("since", &has_since);
  if (has_since) {
    if (auto t = base::ParseRfc3339(since_text)) since = *t;
  }

  if (!deps_.Decisions) return ServerError(res, "trace lookup failed");
  auto decisions = deps_.Decisions->ListByRecipient(req.Context, rcpt, since, limit);
  if (!decisions) return ServerError(res, "trace lookup failed");

  // The repository compares exactly; this only filters what it returned.
  const std::string want = base::ToLowerUtf8(rcpt);
  std::vector<TraceEntryDTO> out;
  for (const auto& d : *decisions) {
    if (base::ToLowerUtf8(d.Recipient) == want) out.push_back(ToTraceEntryDTO(d));
  }
  WriteJSON(res, 200, out);
}

}  // namespace quorvane::api
