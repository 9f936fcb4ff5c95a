// A signed-in recipient's browser on a page of another host of the same
// site: headless Chromium signs in through a mailed-style link, then a page
// on evil.example.org posts a form to the portal's release route. The
// session cookie is Secure, so both hosts are served over HTTPS by a small
// TLS front of the test's own (certificate made at run time) that forwards
// the portal's requests to the web daemon on loopback and records what it
// answered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbtest.hpp"
#include "support/http_client.hpp"

namespace {

using namespace qve2e;
namespace d = quorvane::domain;
using quorvane::base::Time;

constexpr const char* ChromiumPath = "/usr/bin/chromium";
constexpr size_t MaxHead = 64 * 1024;

std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The value of a header in a request or response head; empty when absent.
std::string HeaderOf(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at < name.size() + 1) break;
    if (strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 && head[at + name.size()] == ':') {
      size_t end = head.find("\r\n", at);
      std::string v = head.substr(at + name.size() + 1, end - at - name.size() - 1);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
  }
  return {};
}

// What the front forwarded to the daemon and what came back.
struct Exchange {
  std::string Method, Target, Host, Origin, Cookie;
  int Status = 0;
  std::string Body;
};

// HTTPS on a loopback port for every host name the browser maps to it. Pages
// registered for a host and path are served by the front itself; everything
// else goes to the daemon, one request per connection.
class TlsFront {
 public:
  TlsFront(const fs::path& cert, const fs::path& key, std::string backend) : backend_(std::move(backend)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TlsFront() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    SSL_CTX_free(ctx_);
  }

  int Port() const { return port_; }
  void Page(const std::string& host, const std::string& path, const std::string& html) {
    std::lock_guard lk(mu_);
    pages_.push_back({host, path, html});
  }
  std::vector<Exchange> Forwarded() {
    std::lock_guard lk(mu_);
    return forwarded_;
  }

 private:
  struct OwnPage {
    std::string Host, Path, Html;
  };

  void AcceptLoop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lk(mu_);
      if (conns_.size() >= 64) {  // the browser opens a handful; never more than this
        ::close(c);
        continue;
      }
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) Handle(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(c);
  }

  static bool ReadSome(SSL* ssl, std::string& buf) {
    char tmp[16384];
    const int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  static void WriteAll(SSL* ssl, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const int n = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void Handle(SSL* ssl) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > MaxHead || !ReadSome(ssl, buf)) return;
    }
    std::string head = buf.substr(0, end + 2);
    std::string body = buf.substr(end + 4);
    const std::string length = HeaderOf(head, "Content-Length");
    const size_t want = length.empty() ? 0 : std::stoul(length);
    if (want > MaxHead) return;
    while (body.size() < want) {
      if (!ReadSome(ssl, body)) return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    Exchange x;
    x.Method = line.substr(0, sp1);
    x.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    x.Host = HeaderOf(head, "Host");
    x.Origin = HeaderOf(head, "Origin");
    x.Cookie = HeaderOf(head, "Cookie");
    {
      std::lock_guard lk(mu_);
      for (const auto& p : pages_) {
        if (p.Host == x.Host && p.Path == x.Target) {
          WriteAll(ssl, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(p.Html.size()) + "\r\nConnection: close\r\n\r\n" + p.Html);
          return;
        }
      }
    }
    // To the daemon as the browser sent it, on a connection of its own.
    std::string fwd = line + "\r\n";
    size_t at = line.size() + 2;
    while (at < head.size()) {
      const size_t e = head.find("\r\n", at);
      const std::string h = head.substr(at, e - at);
      at = e + 2;
      if (strncasecmp(h.c_str(), "Connection:", 11) == 0 || strncasecmp(h.c_str(), "Keep-Alive:", 11) == 0) continue;
      fwd += h + "\r\n";
    }
    fwd += "Connection: close\r\n\r\n" + body;
    const int b = qvtest::Dial(backend_);
    if (b < 0) return;
    std::string resp;
    if (qvtest::SendAll(b, fwd)) {
      char tmp[16384];
      ssize_t n;
      while ((n = ::read(b, tmp, sizeof tmp)) > 0 && resp.size() < (1u << 20)) resp.append(tmp, static_cast<size_t>(n));
    }
    ::close(b);
    if (resp.size() > 12) x.Status = std::atoi(resp.c_str() + 9);
    if (size_t e = resp.find("\r\n\r\n"); e != std::string::npos) x.Body = resp.substr(e + 4);
    {
      std::lock_guard lk(mu_);
      forwarded_.push_back(x);
    }
    WriteAll(ssl, resp);
  }

  std::string backend_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<OwnPage> pages_;
  std::vector<Exchange> forwarded_;
};

class CrossSiteRelease : public DaemonDB {
 protected:
  void SetUp() override {
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::access(ChromiumPath, X_OK), 0) << ChromiumPath << " missing: scripts/setup.sh installs chromium";
    Migrate();
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
    const fs::path cfg =
        Config("127.0.0.1:0", "web:\n  listen: \"" + listen_ + "\"\n  protected_domains: [\"example.org\"]\n");
    web_ = std::make_unique<Proc>(std::vector<std::string>{"web", "-c", cfg.string()}, scratch_.Path(), "web");
    ASSERT_TRUE(web_->WaitForErr("web: listening on " + listen_)) << web_->Err();
    ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen_))) << web_->Err();

    const fs::path cert = scratch_ / "cert.pem", key = scratch_ / "key.pem";
    int status = -1;
    const std::string out = qvtest::Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=portal.example.org -addext "
        "'subjectAltName=DNS:portal.example.org,DNS:evil.example.org' -keyout '" +
            key.string() + "' -out '" + cert.string() + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    front_ = std::make_unique<TlsFront>(cert, key, listen_);

    // A message of bob's that is not quarantined: a release that reaches the
    // handler is answered 400 without running sendmail, one that is stopped
    // before it 403.
    d::StoredMessage m;
    m.QueueID = "Q1";
    m.Recipient = "bob@example.org";
    m.Sender = "alice@example.net";
    m.Raw = "Subject: hi\r\n\r\nbody\r\n";
    auto id = store_->Message()->Store(ctx_, m);
    ASSERT_TRUE(id) << id.error().Text();
    message_ = *id;
  }

  void TearDown() override {
    front_.reset();
    if (web_) {
      web_->Signal(SIGTERM);
      EXPECT_EQ(web_->Wait(), 0) << web_->Err();
    }
    DaemonDB::TearDown();
  }

  // A sign-in link of bob's, stored as the portal stores one; returns its token.
  std::string Link(const std::string& token) {
    d::MagicLinkToken t;
    t.TokenHash = Sha256Hex(token);
    t.Address = "bob@example.org";
    t.CreatedAt = Time::Now();
    t.ExpiresAt = t.CreatedAt.Add(std::chrono::minutes(15));
    t.RequestIP = "127.0.0.1";
    auto id = store_->MagicLink()->Create(ctx_, t);
    EXPECT_TRUE(id) << id.error().Text();
    return token;
  }

  // A page that signs bob in (the link opened in a frame sets the session
  // cookie) and then posts a form to the release route.
  std::string SignInThenRelease(const std::string& token) const {
    return "<!doctype html><html><body><form id=\"f\" method=\"post\" "
           "action=\"https://portal.example.org/api/recipient/quarantine/" +
           std::to_string(message_) +
           "/release\"></form><iframe src=\"https://portal.example.org/api/recipient/magic-link/consume?token=" +
           token + "\" onload=\"document.getElementById('f').submit()\"></iframe></body></html>";
  }

  // Opens url in a fresh profile and gives the browser time to follow the
  // page's own navigation.
  void Browse(const std::string& url, const std::string& name) {
    const fs::path home = scratch_ / ("home-" + name);
    fs::create_directories(home);
    const std::string port = std::to_string(front_->Port());
    const std::string cmd =
        "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + home.string() + "' XDG_CACHE_HOME='" + home.string() +
        "' timeout -k 10 120 " + std::string(ChromiumPath) +
        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --no-proxy-server --ignore-certificate-errors"
        " --host-resolver-rules='MAP portal.example.org 127.0.0.1:" +
        port + ", MAP evil.example.org 127.0.0.1:" + port + "' --virtual-time-budget=10000 --user-data-dir='" +
        (scratch_ / ("profile-" + name)).string() + "' --dump-dom '" + url + "' >'" +
        (scratch_ / (name + ".html")).string() + "' 2>'" + (scratch_ / (name + ".log")).string() + "'";
    int status = -1;
    qvtest::Shell(cmd, &status);
    EXPECT_EQ(status, 0) << qvtest::Slurp(scratch_ / (name + ".log"));
  }

  // The release request the front forwarded, with its answer.
  std::optional<Exchange> Release() {
    const std::string path = "/api/recipient/quarantine/" + std::to_string(message_) + "/release";
    for (const auto& x : front_->Forwarded()) {
      if (x.Method == "POST" && x.Target == path) return x;
    }
    return std::nullopt;
  }

  std::string listen_;
  std::unique_ptr<Proc> web_;
  std::unique_ptr<TlsFront> front_;
  int64_t message_ = 0;
};

TEST_F(CrossSiteRelease, AFormOnAnotherHostOfTheSiteIsRefused) {
  front_->Page("evil.example.org", "/attack", SignInThenRelease(Link("tok-cross-site-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
  Browse("https://evil.example.org/attack", "attack");
  auto x = Release();
  ASSERT_TRUE(x) << "the browser never posted the form\n" << qvtest::Slurp(scratch_ / "attack.log");
  // The browser did send the session along: only the origin check stands in the way.
  EXPECT_NE(x->Cookie.find("quorvane_session="), std::string::npos) << x->Cookie;
  EXPECT_EQ(x->Origin, "https://evil.example.org");
  EXPECT_EQ(x->Status, 403) << x->Body;
  EXPECT_NE(x->Body.find("\"code\":\"FORBIDDEN\""), std::string::npos) << x->Body;
}

TEST_F(CrossSiteRelease, TheSameFormFromThePortalsOwnOriginGetsThrough) {
  front_->Page("portal.example.org", "/own-page",
               SignInThenRelease(Link("tok-same-origin-bbbbbbbbbbbbbbbbbbbbbbbbbbbbb")));
  Browse("https://portal.example.org/own-page", "own");
  auto x = Release();
  ASSERT_TRUE(x) << "the browser never posted the form\n" << qvtest::Slurp(scratch_ / "own.log");
  EXPECT_EQ(x->Origin, "https://portal.example.org");
  // The handler itself answers: the message is bob's but not quarantined.
  EXPECT_EQ(x->Status, 400) << x->Body;
  EXPECT_NE(x->Body.find("message is not quarantined"), std::string::npos) << x->Body;
}

}  // namespace
