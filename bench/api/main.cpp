// api_load: requests per second and latency of the API server on loopback.
//
//   api_load ENV_FILE    (the settings file of scripts/ldap-test.sh)
//
// Runs, each for a fixed number of requests on keep-alive connections:
//   GET /health at 1 and 32 clients;
//   an operator GET with Basic credentials (every request checked against
//   the directory) at 1 and 32 clients;
// then counts the process's threads and open descriptors before and after
// 10,000 connections of one request each; then the server's resident
// memory, threads and descriptors while 200 connections each hold a maximal
// request body (the whole body but its last byte) and while 200 connections
// each declare a body over the limit, with /health timed meanwhile; then
// three floods from one client: 512 kept-alive connections from one address
// with another address's requests timed meanwhile, 80 requests of 1 MB of
// tiny header fields, and 300 sign-in requests for addresses of about 1 MiB,
// with the server's memory, threads and descriptors at their peak and after.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/base64.hpp"
#include "http/server.hpp"
#include "support/directory.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace api = quorvane::api;
namespace http = quorvane::http;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory of this process in MiB.
double RssMiB() {
  std::string s = qvtest::Slurp("/proc/self/status");
  auto at = s.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stod(s.substr(at + 6)) / 1024.0;
}

// The highest resident memory seen, sampled every 5 ms until Stop.
class PeakRss {
 public:
  PeakRss() : peak_(RssMiB()) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        double now = RssMiB();
        double seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~PeakRss() { Stop(); }
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  double Stop() {
    stop_.store(true);
    if (t_.joinable()) t_.join();
    return peak_.load();
  }

 private:
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

size_t CountDir(const char* path) {
  size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

struct Result {
  double Rps = 0;
  double P50Ms = 0, P99Ms = 0, MaxMs = 0;
  int Errors = 0;
};

// Each client sends `per_client` requests on one kept-alive connection.
Result Run(const std::string& addr, const std::string& request, int expect, int clients, int per_client) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> errors{0};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      int fd = qvtest::Dial(addr);
      std::string pending;
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        if (fd < 0 || !qvtest::SendAll(fd, request)) {
          errors++;
          break;
        }
        auto r = qvtest::ReadResponse(fd, pending);
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r.Ok || r.Status != expect) errors++;
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.Errors = errors.load();
  if (all.empty()) return r;
  r.Rps = static_cast<double>(all.size()) / secs;
  r.P50Ms = all[all.size() / 2];
  r.P99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.MaxMs = all.back();
  return r;
}

// GET /health on a fresh connection from the given loopback address; its
// status, 0 when there was no answer.
int HealthFrom(const std::string& addr, const char* source) {
  int fd = qvtest::DialFrom(source, addr);
  if (fd < 0) return 0;
  int st = 0;
  if (qvtest::SendAll(fd, "GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")) {
    std::string pending;
    st = qvtest::ReadResponse(fd, pending).Status;
  }
  ::close(fd);
  return st;
}

// 300 sign-in requests from one client, each for an address of nearly the
// body limit (1 MiB), on 30 kept-alive connections; the server's resident
// memory sampled every 5 ms, and /health timed on fresh connections from
// another loopback address throughout.
void OversizedAddresses(const std::string& addr) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double rss0 = RssMiB();
  const size_t t0 = CountDir("/proc/self/task"), f0 = CountDir("/proc/self/fd");
  const std::string body = R"({"address":")" + std::string(api::MaxBodyBytes - 64, 'a') + R"(@bench.test"})";
  const std::string request =
      "POST /api/recipient/magic-link HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> done{false};
  std::atomic<double> peak{rss0};
  std::atomic<size_t> peak_threads{t0}, peak_fds{f0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssMiB());
      peak_threads = std::max(peak_threads.load(), CountDir("/proc/self/task"));
      peak_fds = std::max(peak_fds.load(), CountDir("/proc/self/fd"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<double> probe;
  int probe_failed = 0;
  std::thread prober([&] {
    while (!done) {
      auto s0 = Clock::now();
      int st = HealthFrom(addr, "127.0.0.2");
      probe.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      if (st != 200) probe_failed++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::map<int, int> statuses;
  std::mutex mu;
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < 30; ++c)
    clients.emplace_back([&] {
      int fd = qvtest::Dial(addr);
      std::string pending;
      for (int i = 0; i < 10; ++i) {
        int st = fd >= 0 && qvtest::SendAll(fd, request) ? qvtest::ReadResponse(fd, pending).Status : 0;
        std::lock_guard lk(mu);
        statuses[st]++;
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  sampler.join();
  prober.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double rss1 = RssMiB();
  const size_t t1 = CountDir("/proc/self/task"), f1 = CountDir("/proc/self/fd");
  std::sort(probe.begin(), probe.end());
  std::printf("\n300 sign-in requests with ~1 MiB addresses (30 connections, %.1f s):", secs);
  for (auto [st, n] : statuses) std::printf(" %d x %d", n, st);
  std::printf(
      "\nRSS %.1f MiB before, %.1f MiB peak, %.1f MiB 1 s after; threads %zu / %zu peak / %zu after; "
      "descriptors %zu / %zu peak / %zu after\n",
      rss0, peak.load(), rss1, t0, peak_threads.load(), t1, f0, peak_fds.load(), f1);
  if (!probe.empty()) {
    std::printf("/health from another address meanwhile (%zu requests): p50 %.2f ms, max %.2f ms, failed %d\n",
                probe.size(), probe[probe.size() / 2], probe.back(), probe_failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: api_load ENV_FILE\n");
    return 2;
  }
  auto env = qvtest::ReadEnvFile(argv[1]);
  if (env.empty()) {
    std::fprintf(stderr, "api_load: no settings in %s\n", argv[1]);
    return 1;
  }
  quorvane::config::WebConfig cfg;
  cfg.LDAP = qvtest::DirectorySettings(env);
  api::Deps deps;
  deps.Authenticator = qvtest::Directory(env);
  auto srv = api::New(deps, cfg);
  http::ServerOptions opts;
  opts.ReadTimeout = std::chrono::seconds(30);
  opts.WriteTimeout = std::chrono::seconds(30);
  opts.MaxConnectionsPerClient = 64;
  opts.IdleTimeout = std::chrono::seconds(5);
  // As the web daemon sets them for its API.
  opts.BodyLimit = [](const http::Request&) { return api::MaxBodyBytes; };
  opts.Inline = [](const http::Request& req) { return req.Path == "/health" || req.Path == "/ready"; };
  opts.Refusal = [](const http::Request&, http::Response& res) { api::ShapeRefusal(res); };
  http::Server hs(srv->Router(), opts);
  if (!hs.Listen("127.0.0.1:0") || !hs.Start()) {
    std::fprintf(stderr, "api_load: cannot listen\n");
    return 1;
  }
  std::string addr = hs.Address();

  const std::string health = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
  const std::string op = "GET /api/operator/whoami HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " +
                         quorvane::base::Base64Encode("alice:alice-pw") + "\r\n\r\n";
  // The operator slot answers 200 once its handler is in, 500 before.
  int op_status = qvtest::SendRequest(addr, "GET", "/api/operator/whoami", {},
                                      "Authorization: Basic " + quorvane::base::Base64Encode("alice:alice-pw") + "\r\n")
                      .Status;

  std::printf("%-28s %8s %9s %9s %9s %7s\n", "case", "req/s", "p50 ms", "p99 ms", "max ms", "errors");
  auto report = [](const char* name, const Result& r) {
    std::printf("%-28s %8.0f %9.2f %9.2f %9.2f %7d\n", name, r.Rps, r.P50Ms, r.P99Ms, r.MaxMs, r.Errors);
  };
  report("/health, 1 client", Run(addr, health, 200, 1, 20000));
  report("/health, 32 clients", Run(addr, health, 200, 32, 2000));
  report("operator GET, 1 client", Run(addr, op, op_status, 1, 1000));
  report("operator GET, 32 clients", Run(addr, op, op_status, 32, 200));

  // Let idle connections of the runs above close, then measure the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t threads0 = CountDir("/proc/self/task"), fds0 = CountDir("/proc/self/fd");
  int failed = 0;
  std::vector<std::thread> ts;
  std::atomic<int> next{0};
  for (int c = 0; c < 16; ++c)
    ts.emplace_back([&] {
      while (next.fetch_add(1) < 10000)
        if (qvtest::SendRequest(addr, "GET", "/health").Status != 200) failed++;
    });
  for (auto& t : ts) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t threads1 = CountDir("/proc/self/task"), fds1 = CountDir("/proc/self/fd");
  std::printf("\n10,000 connections (16 clients, one request each): %d failed\n", failed);
  std::printf("threads: %zu before, %zu after; descriptors: %zu before, %zu after\n", threads0, threads1, fds0, fds1);

  // Floods: many clients each sending the most the server will read, or more.
  auto flood = [&](const char* name, const std::string& head, const std::string& body_but_last) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double rss0 = RssMiB();
    size_t t0 = CountDir("/proc/self/task"), f0 = CountDir("/proc/self/fd");
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      // Each from an address of its own: one address holds at most 64.
      int fd = qvtest::DialFrom("127.0.2." + std::to_string(1 + i), addr);
      if (fd < 0) continue;
      qvtest::SendAll(fd, head);
      qvtest::SendAll(fd, body_but_last);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // /health meanwhile, on fresh connections.
    std::vector<double> lat;
    for (int i = 0; i < 50; ++i) {
      auto s0 = Clock::now();
      int st = qvtest::SendRequest(addr, "GET", "/health").Status;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      if (st != 200) lat.back() = -1;
    }
    std::sort(lat.begin(), lat.end());
    double rss1 = RssMiB();
    // The server's own threads and descriptors (the clients' sockets are this
    // process's too and are taken off).
    size_t t1 = CountDir("/proc/self/task"), f1 = CountDir("/proc/self/fd") - fds.size();
    int answered = 0;
    for (int fd : fds) {
      qvtest::SendAll(fd, " ");
      std::string pending;
      auto r = qvtest::ReadResponse(fd, pending);
      answered += r.Ok ? 1 : 0;
      ::close(fd);
    }
    std::printf("\n%s: %zu connections\n", name, fds.size());
    std::printf("RSS %.1f MiB before, %.1f MiB during; threads %zu / %zu; server descriptors %zu / %zu; answered %d\n",
                rss0, rss1, t0, t1, f0, f1, answered);
    std::printf("/health meanwhile (50 requests): p50 %.2f ms, max %.2f ms, failed %ld\n", lat[lat.size() / 2],
                lat.back(), std::count(lat.begin(), lat.end(), -1.0));
  };
  const size_t max_body = api::MaxBodyBytes;
  flood("200 clients each holding a maximal body (1 MiB)",
        "POST /api/recipient/magic-link HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
            std::to_string(max_body) + "\r\n\r\n",
        std::string(max_body - 1, ' '));
  flood("200 clients each declaring 32 MiB",
        "POST /api/recipient/magic-link HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
            std::to_string(32u << 20) + "\r\n\r\n",
        std::string(64 * 1024, ' '));

  // One client, every connection: 512 kept-alive connections from one
  // address, each served once and held; another address meanwhile.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PeakRss peak;
    double rss0 = RssMiB();
    size_t t0 = CountDir("/proc/self/task"), f0 = CountDir("/proc/self/fd");
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 512; ++i) {
      int fd = qvtest::DialFrom("127.0.0.30", addr);
      if (fd < 0) continue;
      std::string pending;
      auto r = qvtest::SendAll(fd, health) ? qvtest::ReadResponse(fd, pending) : qvtest::RawResponse{};
      if (r.Status == 200) {
        held.push_back(fd);
      } else {
        refused += r.Status == 503 ? 1 : 0;
        ::close(fd);
      }
    }
    std::vector<double> lat;
    int probe_failed = 0;
    for (int i = 0; i < 50; ++i) {
      const std::string& req = i % 2 == 0 ? health : op;
      int fd = qvtest::DialFrom("127.0.0.31", addr);
      auto s0 = Clock::now();
      std::string pending;
      auto r = fd >= 0 && qvtest::SendAll(fd, req) ? qvtest::ReadResponse(fd, pending) : qvtest::RawResponse{};
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      if (r.Status != (i % 2 == 0 ? 200 : op_status)) probe_failed++;
      if (fd >= 0) ::close(fd);
    }
    std::sort(lat.begin(), lat.end());
    size_t t1 = CountDir("/proc/self/task"), f1 = CountDir("/proc/self/fd") - held.size();
    double rss_peak = peak.Stop();
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("\n512 kept-alive connections from one address: %zu held, %d refused 503\n", held.size(), refused);
    std::printf("RSS %.1f MiB before, %.1f MiB peak, %.1f MiB after; threads %zu / %zu; server descriptors %zu / %zu\n",
                rss0, rss_peak, RssMiB(), t0, t1, f0, f1);
    std::printf("another address meanwhile (25 /health, 25 operator GET): p50 %.2f ms, max %.2f ms, failed %d\n",
                lat[lat.size() / 2], lat.back(), probe_failed);
  }

  // 80 requests of 1 MB of tiny header fields, each from an address of its
  // own so that every one reaches the parser.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string tiny = "GET /api/operator/whoami HTTP/1.1\r\nHost: bench\r\n";
    while (tiny.size() < 1000000) tiny += "A: b\r\n";
    tiny += "\r\n";
    PeakRss peak;
    double rss0 = RssMiB();
    size_t t0 = CountDir("/proc/self/task"), f0 = CountDir("/proc/self/fd");
    std::atomic<int> answered{0}, statuses431{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 80; ++i)
      senders.emplace_back([&, i] {
        int fd = qvtest::DialFrom("127.0.1." + std::to_string(1 + i), addr);
        if (fd < 0) return;
        qvtest::SendAll(fd, tiny);  // the server may stop reading early
        std::string pending;
        auto r = qvtest::ReadResponse(fd, pending);
        answered += r.Ok ? 1 : 0;
        statuses431 += r.Status == 431 ? 1 : 0;
        ::close(fd);
      });
    std::vector<double> lat;
    for (int i = 0; i < 20; ++i) {
      auto s0 = Clock::now();
      int st = qvtest::SendRequest(addr, "GET", "/health").Status;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      if (st != 200) lat.back() = -1;
    }
    size_t t1 = CountDir("/proc/self/task"), f1 = CountDir("/proc/self/fd");
    for (auto& t : senders) t.join();
    double rss_peak = peak.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::sort(lat.begin(), lat.end());
    std::printf("\n80 requests of 1 MB of tiny header fields: %d answered, %d of them 431\n", answered.load(),
                statuses431.load());
    std::printf(
        "RSS %.1f MiB before, %.1f MiB peak, %.1f MiB after; threads %zu / %zu; descriptors (clients' too) "
        "%zu / %zu\n",
        rss0, rss_peak, RssMiB(), t0, t1, f0, f1);
    std::printf("/health meanwhile (20 requests): p50 %.2f ms, max %.2f ms, failed %ld\n", lat[lat.size() / 2],
                lat.back(), std::count(lat.begin(), lat.end(), -1.0));
  }

  OversizedAddresses(addr);

  (void)hs.Shutdown(std::chrono::seconds(5));
  srv->Close();
  return 0;
}
