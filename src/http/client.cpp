/*
 * Sends one HTTP POST through libcurl and sorts any failure into a build, send or read stage. Post
 * checks the URL and scheme with a CURLU handle and rejects header values holding CR, LF or NUL.
 * It then sets up an easy handle with a body cap and a time limit. The transfer runs on a private
 * multi handle, which the context's end can wake from another thread through Waker. Share hands
 * every request of one Client a libcurl share handle for DNS and TLS sessions, with one mutex per
 * kind of lock data.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/mutex.hpp"
#include "base/text.hpp"

namespace quorvane::http {

namespace {

using base::Error;

// Runs libcurl's global setup once per process. Both Share's constructor and Post call it, so it
// is done before any handle is made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string Data;
  size_t Cap = 0;
  bool Truncated = false;
};

// Returning less than the bytes offered makes libcurl end the transfer with CURLE_WRITE_ERROR,
// which Post then treats as success because Truncated is set. Example: with Cap 10, 8 bytes held
// and a 5-byte chunk, 2 bytes are appended and 0 is returned.
size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  size_t n = size * nmemb;
  // This cannot go below zero, because Data is never allowed to grow past Cap.
  size_t room = b->Cap - b->Data.size();
  if (n > room) {
    b->Data.append(ptr, room);
    b->Truncated = true;
    return 0;  // stops the transfer; the rest is never read
  }
  b->Data.append(ptr, n);
  return n;
}

// Lets the context's end interrupt curl_multi_poll from another thread.
struct Waker {
  explicit Waker(CURLM* multi) : Multi(multi) {}
  base::Mutex Mu;
  // Detach clears this before curl_multi_cleanup, so a Wake that comes later finds null and does
  // not touch a freed handle. The OnDone callback holds its own shared_ptr, so the Waker outlives
  // Post if needed.
  CURLM* Multi GUARDED_BY(Mu);
  void Wake() {
    base::MutexLock lk(Mu);
    if (Multi) curl_multi_wakeup(Multi);
  }
  void Detach() {
    base::MutexLock lk(Mu);
    Multi = nullptr;
  }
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

std::unexpected<ClientError> Failure(ClientStage stage, Error err, ClientResponse partial = {}) {
  return std::unexpected(ClientError{stage, std::move(err), std::move(partial)});
}

}  // namespace

// TLS sessions and name lookups shared by one client's requests, which makes
// a new connection cheaper. (libcurl cannot share live connections between
// threads safely, so each request opens its own.)
struct Client::Share {
  Share() {
    GlobalInit();
    Sh = curl_share_init();
    if (!Sh) return;
    curl_share_setopt(Sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(Sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(Sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(Sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(Sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (Sh) curl_share_cleanup(Sh);
  }
  // libcurl takes a lock in one call and gives it back in another, a pairing
  // the thread-safety analysis cannot follow; the data they guard is libcurl's.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->Mu[Index(data)].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->Mu[Index(data)].Unlock();
  }
  // Lock data outside the array's range falls back to mutex 0, so the lookup stays in bounds.
  static size_t Index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < Locks ? i : 0;
  }
  static constexpr size_t Locks = CURL_LOCK_DATA_LAST;
  CURLSH* Sh = nullptr;
  base::Mutex Mu[Locks];
};

// If curl_share_init fails, Sh stays null and Post runs its requests without sharing.
Client::Client() : share_(std::make_unique<Share>()) {}
Client::~Client() = default;

std::expected<ClientResponse, ClientError> Client::Post(const base::Context& ctx, const ClientRequest& req) const {
  GlobalInit();
  const std::string shown_url = base::Quote(base::RedactSecrets(req.URL));
  // Check the URL first so that a malformed one is told apart from a failed send.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Failure(ClientStage::Build, Error("out of memory"));
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.URL.c_str(), 0); uc != CURLUE_OK) {
    return Failure(ClientStage::Build, Error(fmt::format("parse {}: {}", shown_url, curl_url_strerror(uc))));
  }
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      const std::string s = base::LowerAscii(scheme);
      curl_free(scheme);
      if (s != "http" && s != "https") {
        return Failure(ClientStage::Build, Error(fmt::format("unsupported protocol scheme {}", base::Quote(s))));
      }
    }
  }

  // A value with a line break would smuggle extra header lines into the request.
  for (const auto& [name, value] : req.Headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Failure(ClientStage::Send,
                     Error(fmt::format("Post {}: invalid header field value for {}", shown_url, base::Quote(name))));
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Failure(ClientStage::Build, Error("out of memory"));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the list's head. The old head is released before the new one is
  // reset, so the nodes are not freed twice. If an append fails, that line is dropped and the list
  // so far is kept.
  auto add_header = [&](const std::string& line) {
    if (curl_slist* n = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  for (const auto& [name, value] : req.Headers) add_header(fmt::format("{}: {}", name, value));
  // An empty "Expect:" removes the Expect header libcurl would add on its own.
  add_header("Expect:");  // no 100-continue round trip

  auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count();
  // Example: with a 30 s Timeout and 250 ms left on the context, the limit is 250 ms. A context
  // already past its deadline still gets 1 ms, so the transfer times out instead of going
  // unbounded.
  if (auto rem = ctx.Remaining()) {
    auto rem_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
    limit_ms = std::min<long long>(limit_ms, std::max<long long>(rem_ms, 1));
  }

  ClientResponse resp;
  Body body;
  body.Cap = req.MaxBody;
  // libcurl writes its failure text here. The buffer must live until the easy handle is done,
  // which happens within this call.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  if (share_->Sh) curl_easy_setopt(h, CURLOPT_SHARE, share_->Sh);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl reads req.Body in place, so it must stay unchanged until the transfer ends inside this
  // call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(limit_ms, 1)));
  // An empty string turns on every built-in content coding. OnWrite therefore sees decoded bytes,
  // and that is what Cap counts.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // the cap applies to decoded bytes

  CURLM* multi = curl_multi_init();
  if (!multi) return Failure(ClientStage::Build, Error("out of memory"));
  auto waker = std::make_shared<Waker>(multi);
  curl_multi_add_handle(multi, h);
  // The callback only wakes the poll. The loop itself notices the context's end through ctx.Done.
  base::Registration reg = ctx.OnDone([waker] { waker->Wake(); });

  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished) {
    // The poll below waits at most 1000 ms, and Wake cuts it short, so cancellation is seen
    // quickly.
    if (ctx.Done()) break;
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
    // If no handle is running but no DONE message came, the loop also ends, and rc stays CURLE_OK.
    if (finished || running == 0) {
      finished = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The callback is unregistered and the waker detached before the multi handle is freed. A late
  // Wake then cannot reach it.
  reg.Reset();
  waker->Detach();
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.Status);
  // A status of 0 means no status line arrived. Callers read Partial.Status the same way.
  const bool headers_arrived = resp.Status != 0;
  if (headers_arrived) {
    curl_off_t start_us = 0;
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &start_us);
    resp.HeaderTime = std::chrono::microseconds(start_us);
  }
  resp.Body = std::move(body.Data);
  resp.Truncated = body.Truncated;
  // If the context ended the loop, or ended while the transfer failed, the error is the context's
  // own. A transfer that succeeded is still returned.
  if (!finished || (ctx.Done() && rc != CURLE_OK)) {
    return Failure(ClientStage::Send, ctx.Err().value_or(base::CanceledError()), std::move(resp));
  }
  if (rc == CURLE_WRITE_ERROR && body.Truncated) rc = CURLE_OK;  // capped body: the caller decides
  if (rc != CURLE_OK) {
    // libcurl's detailed buffer text is preferred over the generic text for the code.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    base::ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Other;
    // A transfer that broke off after the status line failed while reading the body.
    ClientStage st =
        (headers_arrived && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING))
            ? ClientStage::Read
            : ClientStage::Send;
    // The detail is redacted again because libcurl's message may repeat the URL with its user
    // information.
    return Failure(st, Error(base::RedactSecrets(fmt::format("Post {}: {}", shown_url, detail)), kind),
                   std::move(resp));
  }
  return resp;
}

}  // namespace quorvane::http
