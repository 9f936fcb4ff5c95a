#include "web/trace.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::web {

namespace {

// "passed:" and the pass count, as the greylist stage writes it after a retry.
bool IsGreylistPass(std::string_view state) {
  constexpr std::string_view prefix = "passed:";
  if (!state.starts_with(prefix)) return false;
  std::string_view count = state.substr(prefix.size());
  return !count.empty() && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string LowerFirstCodePoint(std::string_view s) {
  if (s.empty()) return {};
  size_t i = 0;
  const char32_t first = base::NextRune(s, i);
  std::string one;
  base::AppendUtf8(one, first);
  const std::string lowered = base::ToLowerUtf8(one);
  // Only the first code point of the lower-case form takes its place.
  std::string out;
  base::AppendUtf8(out, lowered.empty() ? first : base::DecodeRune(lowered).Rune);
  out.append(s.substr(i));
  return out;
}

std::string TraceReason(const domain::Decision& d) {
  using domain::Action;
  // A text outside the set (a row another tool wrote) is shown as it is.
  const auto action = d.Action.Value();
  if (action) switch (*action) {
      case Action::Tag:
        return fmt::format("Delivered, tagged as suspicious (score {:.1f}) \u2014 likely sorted into Junk.", d.Score);
      case Action::Accept:
        if (IsGreylistPass(d.GreylistState)) return "Delivered: accepted after greylist retry.";
        if (d.Verdict == domain::Verdict::Allow) return "Delivered: sender is allow-listed.";
        return "Delivered clean.";
      case Action::Reject:
        if (!d.ReasonText.empty()) return "Rejected: " + LowerFirstCodePoint(d.ReasonText);
        return "Rejected: the sender is on the deny-list.";
      case Action::Tempfail:
        if (!d.ReasonText.empty()) return d.ReasonText;
        return fmt::format(
            "Greylisted: a first delivery attempt is temporarily deferred; mail will be accepted on retry {}.",
            "shortly");
      case Action::Quarantine:
        return fmt::format(
            "Delivered to quarantine: classified as likely spam (score {:.1f}); awaiting review or release.", d.Score);
    }
  if (!d.ReasonText.empty()) return d.ReasonText;
  return std::string(domain::ToText(d.Action));
}

}  // namespace quorvane::web
