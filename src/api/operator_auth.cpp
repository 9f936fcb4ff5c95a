#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "api/ldap.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace quorvane::api {

namespace {

constexpr std::string_view Challenge = "Basic realm=\"quorvane operator\"";

// A place among the requests waiting on the directory, taken when one is
// free; given back when it goes.
class DirectoryPlace {
 public:
  DirectoryPlace(std::atomic<size_t>& held, size_t share) : held_(held) {
    size_t n = held_.load();
    do {
      if (n >= share) return;
    } while (!held_.compare_exchange_weak(n, n + 1));
    taken_ = true;
  }
  ~DirectoryPlace() { Release(); }
  DirectoryPlace(const DirectoryPlace&) = delete;
  DirectoryPlace& operator=(const DirectoryPlace&) = delete;

  explicit operator bool() const { return taken_; }
  void Release() {
    if (taken_) held_.fetch_sub(1);
    taken_ = false;
  }

 private:
  std::atomic<size_t>& held_;
  bool taken_ = false;
};

struct BasicCredentials {
  std::string User;
  std::string Password;
};

// HTTP Basic credentials: the scheme (any case), then Base64 of "user:password";
// the user name ends at the first colon.
std::optional<BasicCredentials> ReadBasicAuth(const http::Request& req) {
  std::string_view h = req.Header("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (h.size() < prefix.size() || !base::EqualFoldAscii(h.substr(0, prefix.size()), prefix)) return std::nullopt;
  auto decoded = base::Base64Decode(h.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

std::string FoldDirectoryName(std::string_view name) {
  // Mapping first: the spaces of every script become a blank, other
  // control characters nothing.
  icu::UnicodeString mapped;
  for (size_t i = 0; i < name.size();) {
    char32_t c = base::NextRune(name, i);
    auto type = u_charType(static_cast<UChar32>(c));
    if ((c >= 0x09 && c <= 0x0d) || c == 0x85 || type == U_SPACE_SEPARATOR) {
      mapped.append(static_cast<UChar32>(' '));
    } else if (type != U_CONTROL_CHAR) {
      mapped.append(static_cast<UChar32>(c));
    }
  }
  // Compatibility forms, case and invisible marks (soft hyphen, zero-width
  // characters) in one step.
  // The instance is fetched once under the language's own guard: ICU's lazy
  // set-up publishes it through atomics that the thread checker cannot see.
  static const icu::Normalizer2* const nfkc_cf = [] {
    UErrorCode e = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(e);
    return U_SUCCESS(e) ? n : nullptr;
  }();
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString folded = nfkc_cf != nullptr ? nfkc_cf->normalize(mapped, err) : mapped;
  if (U_FAILURE(err)) folded = mapped;
  std::string utf8;
  folded.toUTF8String(utf8);
  // Blanks: none at either end, one for each run inside.
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const base::Error& AuthFailedError() {
  static const base::Error err("api: authentication failed");
  return err;
}

void EncodeJSON(base::JsonWriter& w, const Operator& op) {
  w.BeginObject();
  w.Field("UID", op.UID);
  w.Field("Email", op.Email);
  w.Field("DisplayName", op.DisplayName);
  w.Field("IsAdmin", op.IsAdmin);
  w.EndObject();
}

void Server::DirectoryBusy(http::Response& res) {
  if (auto skipped = directory_busy_log_.Allow()) {
    std::string line = fmt::format(
        "operator sign-in: {} requests already wait on the directory; answering 503 until one ends", directory_share_);
    if (*skipped > 0) line += fmt::format(" ({} more refused since the last warning)", *skipped);
    Logf(ports::LogLevel::Warn, line);
  }
  // By then the checks that hold the places have ended, one way or the other.
  const auto retry = std::chrono::ceil<std::chrono::seconds>(DirectoryTimeout(cfg_.LDAP));
  res.SetHeader("Retry-After", std::to_string(retry.count()));
  WriteError(res, 503, "directory busy, try again later", "UNAVAILABLE");
}

http::Handler Server::OperatorAuth(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    auto creds = ReadBasicAuth(req);
    if (!creds) {
      res.SetHeader("WWW-Authenticate", Challenge);
      return Unauthorized(res, "operator credentials required");
    }
    // Requests waiting on the directory, in a check or for an attempt in
    // flight, hold at most their share of the request handlers: beyond it the
    // answer comes at once, so a directory that does not answer leaves the
    // others to the portal.
    DirectoryPlace place(directory_waits_, directory_share_);
    if (!place) return DirectoryBusy(res);
    base::Time now = now_();
    // The user key is the name as the directory compares it, so every
    // spelling of one account shares one count.
    std::string ip_key = "op-ip:" + LimiterClientKey(req);
    std::string user_key = "op-user:" + FoldDirectoryName(creds->User);
    auto too_many = [&] {
      res.SetHeader("WWW-Authenticate", Challenge);
      TooManyRequests(res, "too many failed attempts, try again later");
    };
    // The attempt is counted before the directory is asked and given back
    // on success, so parallel guesses cannot pass the limit together. A
    // request that finds the budget taken only by attempts still in flight
    // waits for them instead of being refused: they may be an operator's
    // own parallel calls, whose hits come back.
    const auto wait_until = LDAPDeadline(req.Context, std::chrono::steady_clock::now(), DirectoryTimeout(cfg_.LDAP));
    if (!op_auth_limit_.Take({ip_key, user_key}, now, wait_until)) return too_many();
    // Counted as a failure unless it ends as a success, also on a throw.
    struct Attempt {
      RateLimiter& Limit;
      const std::string &IP, &User;
      base::Time At;
      bool Success = false;
      ~Attempt() { Limit.Settle({IP, User}, At, Success); }
    } attempt{op_auth_limit_, ip_key, user_key, now};
    // The cause is neither shown nor logged: every failure counts alike.
    auto check = deps_.Authenticator ? deps_.Authenticator->Check(req.Context, creds->User, creds->Password)
                                     : AuthCheck{base::Fail(AuthFailedError()), {}};
    const bool ok = check.Result.has_value();
    // The entry the name matched counts too, whichever of its names was typed.
    std::string uid_key = check.MatchedUID.empty() ? "" : "op-user:" + FoldDirectoryName(check.MatchedUID);
    if (!uid_key.empty() && uid_key != user_key) {
      if (!op_auth_limit_.Take({uid_key}, now, ok ? std::optional(wait_until) : std::nullopt)) {
        attempt.Success = ok;
        return too_many();
      }
      op_auth_limit_.Settle({uid_key}, now, ok);
    }
    if (!ok) {
      res.SetHeader("WWW-Authenticate", Challenge);
      return Unauthorized(res, "invalid operator credentials");
    }
    attempt.Success = true;
    place.Release();
    req.Values["operator"] = *check.Result;
    next(req, res);
  };
}

}  // namespace quorvane::api
