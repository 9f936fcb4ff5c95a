/*
 * Checks operator credentials against an LDAP directory. Check opens a fresh Conn with a deadline
 * taken from the context and the configured timeout, binds as the service account, and searches
 * under the user base for one entry whose uid is the typed name and which is a member of the admin
 * group. It then binds again as that entry's DN with the typed password. While the directory is
 * asked, a Watcher tied to the request's context can shut the socket down, so a blocked libldap
 * call fails instead of hanging. Every directory request goes through Wait, which bounds it by the
 * time left, and then through Parse, which turns the reply into a status.
 */
#include "api/ldap.hpp"

#include <ldap.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "api/conventions.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"

namespace quorvane::api {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto DefaultTimeout = 10s;
// This limit is sent to the directory with the search, so the server stops on its own side; the
// client-side wait is set separately through limit_.
constexpr int SearchTimeLimitSeconds = 5;

// Anything under 1ms, including a negative duration when the deadline has already passed, becomes
// 1ms. Otherwise the value is split through microseconds: 2.5s gives 2500000 us, which is {2,
// 500000}.
timeval ToTimeval(SteadyClock::duration d) {
  if (d < 1ms) d = 1ms;  // libldap reads a zero timeout as "poll"
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The text reads LDAP Result Code, the number, and libldap's quoted name for it, then ": " and the
// diagnostic when there is one.
base::Error LDAPError(int code, std::string_view diagnostic) {
  std::string text = fmt::format("LDAP Result Code {} {}", code, base::Quote(ldap_err2string(code)));
  if (!diagnostic.empty()) text += fmt::format(": {}", diagnostic);
  return base::Error(std::move(text));
}

// One directory connection, closed when it goes.
class Conn {
 public:
  // ld_ is set by ldap_initialize even when a later step of Open fails, so the handle is released
  // on every path.
  ~Conn() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  base::Status Open(const std::string& url, const LDAPTLSOptions& tls, SteadyClock::time_point deadline) {
    // One URL of the ldap or ldaps scheme; libldap would also take a list.
    LDAPURLDesc* desc = nullptr;
    // Blanks and commas are refused up front because ldap_url_parse alone would not reject a URL
    // list.
    if (url.find_first_of(" \t,") != std::string::npos || ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS)
      return base::Fail(fmt::format("LDAP: invalid URL {}", base::Quote(url)));
    std::string scheme = desc->lud_scheme ? desc->lud_scheme : "";
    ldap_free_urldesc(desc);
    if (scheme != "ldap" && scheme != "ldaps") return base::Fail(fmt::format("LDAP: unsupported scheme {}", scheme));
    bool use_tls = scheme == "ldaps";

    // libldap sets up its process-wide options on first use without a lock:
    // do that once under the language's guard, before parallel checks race
    // into it.
    static const bool globals_ready = [] {
      int v = 0;
      return ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &v) == LDAP_OPT_SUCCESS;
    }();
    (void)globals_ready;
    // ldap_initialize only creates the handle; the network connection is made by ldap_connect at
    // the end of Open.
    if (int rc = ldap_initialize(&ld_, url.c_str()); rc != LDAP_SUCCESS) return base::Fail(LDAPError(rc, ""));
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With referrals off, the handle does not follow a referral to another server.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld_, LDAP_OPT_RESTART, LDAP_OPT_OFF);
    // The network timeout is fixed once, from the time left at this moment.
    timeval net = ToTimeval(deadline - SteadyClock::now());
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &net);
    if (use_tls) {
      // Everything on the handle itself, so ldap.conf and LDAPTLS_* settings
      // cannot weaken it: TLS 1.2 at least, a trusted certificate for the
      // URL's host required.
      int demand = LDAP_OPT_X_TLS_DEMAND;
      int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
      if (ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, tls.CAFile.c_str()) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTDIR, nullptr) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_CERTFILE, nullptr) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_KEYFILE, nullptr) != LDAP_OPT_SUCCESS)
        return base::Fail("LDAP: cannot set TLS options");
      // NEWCTX builds the TLS context from the options set above, so it must come after them; 0
      // asks for a client context.
      int is_server = 0;
      if (int rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &is_server); rc != LDAP_OPT_SUCCESS)
        return base::Fail(fmt::format("LDAP: TLS context: {}", ldap_err2string(rc)));
    }
    // Connecting here gives Descriptor a socket to hand to the Watcher before any bind.
    if (int rc = ldap_connect(ld_); rc != LDAP_SUCCESS) return base::Fail(LDAPError(rc, Diagnostic()));
    return {};
  }

  // Returns -1 when the handle has no socket; the Watcher then registers nothing.
  int Descriptor() const {
    int fd = -1;
    if (ldap_get_option(ld_, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS) return -1;
    return fd;
  }

  // A zero limit, the initial value, makes Wait block with no timeout.
  void SetRequestLimit(SteadyClock::duration d) { limit_ = d; }

  // A simple bind; an empty password is refused here, before the directory
  // sees it (many directories take it for an anonymous bind that succeeds).
  base::Status Bind(const std::string& dn, std::string_view password) {
    if (password.empty()) return base::Fail(LDAPError(LDAP_PARAM_ERROR, "empty password not allowed by the client"));
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int msgid = -1;
    // The bind is sent without blocking, so that Wait can bound how long the reply takes.
    int rc = ldap_sasl_bind(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return base::Fail(LDAPError(rc, Diagnostic()));
    LDAPMessage* res = nullptr;
    if (auto st = Wait(msgid, &res); !st) return st;
    return Parse(res);
  }

  struct Entry {
    std::string DN;
    std::vector<std::pair<std::string, std::string>> FirstValues;  // attribute name as returned, first value
  };

  base::Result<std::vector<Entry>> Search(const std::string& base_dn, const std::string& filter,
                                          const std::vector<const char*>& attrs) {
    int deref = LDAP_DEREF_NEVER;
    int time_limit = SearchTimeLimitSeconds;
    // With a size limit of 1, a second match makes the directory end the search with a size-limit
    // error. Parse turns that into a failure, so Check only has to treat an empty result.
    int size_limit = 1;
    ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);
    ldap_set_option(ld_, LDAP_OPT_TIMELIMIT, &time_limit);
    ldap_set_option(ld_, LDAP_OPT_SIZELIMIT, &size_limit);
    // The C API takes a NULL-terminated array of attribute names.
    std::vector<char*> attr_list;
    attr_list.reserve(std::size(attrs) + 1);
    for (const char* a : attrs) attr_list.push_back(const_cast<char*>(a));
    attr_list.push_back(nullptr);
    int msgid = -1;
    int rc = ldap_search_ext(ld_, base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attr_list.data(), 0, nullptr,
                             nullptr, nullptr, size_limit, &msgid);
    if (rc != LDAP_SUCCESS) return base::Fail(LDAPError(rc, Diagnostic()));
    LDAPMessage* res = nullptr;
    if (auto st = Wait(msgid, &res); !st) return base::Fail(st.error());
    std::vector<Entry> entries;
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
      Entry out;
      if (char* dn = ldap_get_dn(ld_, e)) {
        out.DN = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      // Each name and its value array are freed as soon as the first value is copied out; entries
      // whose attribute has no values add nothing.
      for (char* name = ldap_first_attribute(ld_, e, &ber); name; name = ldap_next_attribute(ld_, e, ber)) {
        berval** vals = ldap_get_values_len(ld_, e, name);
        if (vals && vals[0]) out.FirstValues.emplace_back(name, std::string(vals[0]->bv_val, vals[0]->bv_len));
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(name);
      }
      if (ber) ber_free(ber, 0);
      entries.push_back(std::move(out));
    }
    // Parse frees res, so it runs only after every DN and value has been copied.
    if (auto st = Parse(res); !st) return base::Fail(st.error());
    return entries;
  }

 private:
  std::string Diagnostic() const {
    char* msg = nullptr;
    std::string out;
    if (ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) == LDAP_OPT_SUCCESS && msg) {
      out = msg;
      ldap_memfree(msg);
    }
    return out;
  }

  // LDAP_MSG_ALL waits for the whole reply, all entries and the final result.
  base::Status Wait(int msgid, LDAPMessage** res) {
    timeval tv = ToTimeval(limit_);
    int rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, limit_ > SteadyClock::duration::zero() ? &tv : nullptr, res);
    // A timeout abandons the request, so the directory stops working on it.
    if (rc == 0) {
      ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
      return base::Fail(LDAPError(LDAP_TIMEOUT, "request timed out"));
    }
    if (rc < 0) {
      int err = LDAP_OTHER;
      // On a failed wait the code comes from the handle; LDAP_OTHER stays when none can be read.
      ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &err);
      return base::Fail(LDAPError(err, Diagnostic()));
    }
    return {};
  }

  // Frees the result; fails unless the directory answered success.
  base::Status Parse(LDAPMessage* res) {
    int code = LDAP_OTHER;
    char* diag = nullptr;
    // The last argument 1 frees res on every path. rc reports a failure to parse the reply, code
    // the directory's own result.
    int rc = ldap_parse_result(ld_, res, &code, nullptr, &diag, nullptr, nullptr, 1);
    std::string d = diag ? diag : "";
    if (diag) ldap_memfree(diag);
    if (rc != LDAP_SUCCESS) return base::Fail(LDAPError(rc, Diagnostic()));
    if (code != LDAP_SUCCESS) return base::Fail(LDAPError(code, d));
    return {};
  }

  LDAP* ld_ = nullptr;
  SteadyClock::duration limit_{0};
};

// Shuts the connection's socket down when the request ends first, which
// makes the directory request in progress fail. The check ends it before the
// connection is closed, so the descriptor is never touched after that.
class Watcher {
 public:
  // The state is shared with the callback, so the mutex and the flag stay alive even if the
  // callback runs while the Watcher is being destroyed.
  Watcher(const base::Context& ctx, int fd) : state_(std::make_shared<State>()) {
    state_->Fd = fd;
    if (fd >= 0)
      reg_ = ctx.OnDone([s = state_] {
        base::MutexLock lk(s->Mu);
        // Over is read under the mutex, so the socket is never shut down once the destructor has
        // marked the check as over.
        if (!s->Over) ::shutdown(s->Fd, SHUT_RDWR);
      });
  }
  ~Watcher() {
    {
      base::MutexLock lk(state_->Mu);
      // Over is set before the registration is dropped, so a callback already running waits on the
      // mutex and then does nothing.
      state_->Over = true;
    }
    reg_.Reset();
  }

 private:
  struct State {
    base::Mutex Mu;
    bool Over GUARDED_BY(Mu) = false;
    int Fd = -1;
  };
  std::shared_ptr<State> state_;
  base::Registration reg_;
};

// A missing attribute and an empty value both give an empty string.
std::string FirstValue(const std::vector<std::pair<std::string, std::string>>& values, std::string_view name) {
  for (const auto& [n, v] : values)
    if (n == name) return v;  // names compare exactly, letter case included
  return {};
}

}  // namespace

// These mirror the refusals in Check: an empty URL fails at dial, and an empty admin group or
// service password is refused before any search.
std::vector<std::string> OperatorSignInProblems(const config::LDAPConfig& cfg, std::string_view bind_pass) {
  std::vector<std::string> out;
  if (base::TrimSpace(cfg.URL).empty()) out.emplace_back("web.ldap.url is empty: there is no directory to ask");
  if (base::TrimAsciiSpace(cfg.AdminGroup).empty())
    out.emplace_back("web.ldap.admin_group is empty: no one is an operator");
  // Without a password the service bind is refused, with a bind DN or without.
  if (bind_pass.empty()) {
    if (base::TrimSpace(cfg.BindPassEnv).empty())
      out.emplace_back("web.ldap.bind_pass_env is empty: there is no service password");
    else
      out.emplace_back(fmt::format("the environment variable {} named by web.ldap.bind_pass_env is unset or empty",
                                   base::Quote(cfg.BindPassEnv)));
  }
  return out;
}

std::string EscapeFilterValue(std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // For example, "a*b" becomes "a\2ab". The UTF-8 bytes of "é", 0xc3 and 0xa9, become "\c3\a9".
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out.push_back('\\');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::chrono::nanoseconds DirectoryTimeout(const config::LDAPConfig& cfg) {
  return cfg.Timeout > std::chrono::nanoseconds::zero() ? cfg.Timeout : DefaultTimeout;
}

SteadyClock::time_point LDAPDeadline(const base::Context& ctx, SteadyClock::time_point now,
                                     std::chrono::nanoseconds timeout) {
  auto deadline = now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  // With a 10s timeout and a context deadline 3s away, the check gets 3s.
  if (auto d = ctx.Deadline(); d && *d < deadline) return *d;
  return deadline;
}

std::shared_ptr<LDAPAuthenticator> NewLDAPAuthenticator(std::string bind_pass, config::LDAPConfig cfg,
                                                        LDAPTLSOptions tls) {
  return std::make_shared<LDAPAuthenticator>(std::move(bind_pass), std::move(cfg), std::move(tls));
}

base::Result<Operator> LDAPAuthenticator::Authenticate(const base::Context& ctx, std::string_view user,
                                                       std::string_view password) {
  // The matched uid is dropped here; only Check's callers see it.
  return Check(ctx, user, password).Result;
}

AuthCheck LDAPAuthenticator::Check(const base::Context& ctx, std::string_view user, std::string_view password) {
  auto refuse = [](base::Error e, std::string matched = {}) {
    return AuthCheck{base::Fail(std::move(e)), std::move(matched)};
  };
  // Empty input is refused before any connection is made.
  if (user.empty() || password.empty()) return refuse(AuthFailedError());
  if (auto e = ctx.Err()) return refuse(base::Wrap(*e, "ldap auth"));
  auto deadline = LDAPDeadline(ctx, SteadyClock::now(), DirectoryTimeout(cfg_));
  // With an empty BindDN and no password, Conn::Bind refuses the service bind instead.
  if (!cfg_.BindDN.empty() && bind_pass_.empty())
    return refuse(
        base::Error(fmt::format("{}: LDAP bind password is empty for BindDN {} (refusing unauthenticated bind)",
                                AuthFailedError().Text(), base::Quote(cfg_.BindDN))));
  if (base::TrimAsciiSpace(cfg_.AdminGroup).empty())
    return refuse(base::Error(AuthFailedError().Text() +
                              ": LDAP admin group is not configured (refusing to run an ungated memberOf filter)"));

  Conn conn;
  if (auto st = conn.Open(cfg_.URL, tls_, deadline); !st) return refuse(base::Wrap(st.error(), "ldap dial"));
  // Declared after the connection, so it ends first on every way out.
  auto left = deadline - SteadyClock::now();
  // The time left after dialing bounds every later request on this connection.
  if (left > SteadyClock::duration::zero()) conn.SetRequestLimit(left);
  Watcher watch(ctx, conn.Descriptor());

  if (auto st = conn.Bind(cfg_.BindDN, bind_pass_); !st) return refuse(base::Wrap(st.error(), "ldap service bind"));

  // Both values are escaped, so a typed name cannot add terms to the filter.
  std::string filter =
      fmt::format("(&(uid={})(memberOf={}))", EscapeFilterValue(user), EscapeFilterValue(cfg_.AdminGroup));
  auto found = conn.Search(cfg_.UserBaseDN, filter, {"dn", "uid", "mail", "displayName", "memberOf"});
  if (!found) return refuse(base::Wrap(found.error(), "ldap search"));
  // No match and a member-less match look the same to the caller.
  if (found->size() != 1) return refuse(AuthFailedError());
  const auto& entry = found->front();
  std::string uid = FirstValue(entry.FirstValues, "uid");

  // A wrong password still reports the matched uid, so the caller can count the failure against
  // that entry.
  if (!conn.Bind(entry.DN, password)) return refuse(AuthFailedError(), uid);

  Operator op;
  // If the entry has no uid value, the typed name is used instead.
  op.UID = uid.empty() ? std::string(user) : uid;
  op.Email = FirstValue(entry.FirstValues, "mail");
  op.DisplayName = FirstValue(entry.FirstValues, "displayName");
  op.IsAdmin = true;  // membership of the admin group was part of the search
  return AuthCheck{std::move(op), uid};
}

}  // namespace quorvane::api
