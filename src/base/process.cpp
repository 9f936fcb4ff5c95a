#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

extern char** environ;

namespace quorvane::base {

namespace {

// The variables a program we run may see: the search path, the time zone
// and language, and the mail system's own (which configuration to read, how
// much to log). Everything else in our environment, the directory's bind
// password for one, is none of its business.
constexpr std::string_view PassedVariables[] = {"PATH",       "TZ",           "LANG",       "MAIL_CONFIG",
                                                "MAIL_DEBUG", "MAIL_VERBOSE", "MAIL_LOGTAG"};
constexpr std::string_view DefaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> ProgramEnvironment() {
  std::vector<std::string> env;
  bool has_path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    for (std::string_view passed : PassedVariables) {
      if (name != passed) continue;
      has_path = has_path || name == "PATH";
      env.emplace_back(entry);
      break;
    }
  }
  if (!has_path) env.emplace_back(DefaultPath);
  return env;
}

// Keeps the tail of what the program printed, for the error text.
constexpr size_t OutputTail = 4096;

void AppendTail(std::string& tail, const char* data, size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * OutputTail) tail.erase(0, tail.size() - OutputTail);
}

// The last non-empty line, without control characters, at most 300 bytes.
std::string LastLine(std::string_view out) {
  size_t end = out.size();
  while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r' || out[end - 1] == ' ')) --end;
  size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string line;
  for (char c : out.substr(start, end - start)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    line.push_back(c);
  }
  if (line.size() > 300) line.resize(300);
  return line;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "ended with wait status " + std::to_string(status);
}

bool SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Signals whose disposition a daemon commonly changes and the program must
// find at their default (an ignored SIGPIPE or SIGCHLD would survive exec).
constexpr int DefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD};

// Tells the parent why the child could not run the program, and ends it.
[[noreturn]] void ChildFailed(int report) {
  const int e = errno;
  [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
  ::_exit(127);
}

// In the child between fork and exec: only calls that are safe there. Never
// returns; a failure before exec is written to `report` as an errno.
[[noreturn]] void ExecChild(pid_t parent, const char* path, char* const argv[], char* const envp[], int in, int out,
                            int report, int max_fd) {
  // Killed when the thread that started it ends, which waits for it in
  // RunProgram and so ends only with the whole process, whatever kills it.
  // A parent that died before this line cannot be watched any more: then
  // the program must not start at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFailed(report);
  if (::getppid() != parent) ::_exit(127);
  // A group of its own, so that a kill at the deadline reaches whatever it started.
  if (::setpgid(0, 0) != 0) ChildFailed(report);
  // Default dispositions, then nothing blocked (the parent blocked every
  // signal around the fork, so none of its handlers runs here).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool defaulted = old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL;
    for (int d : DefaultedSignals) defaulted = defaulted || d == sig;
    if (!defaulted) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  // Out of the way of 0, 1 and 2 first: a daemon started with those closed
  // gets its pipes there.
  const int in_high = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
  const int out_high = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  const int report_high = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (in_high < 0 || out_high < 0 || report_high < 0) ChildFailed(report);
  report = report_high;
  if (::dup2(in_high, 0) < 0 || ::dup2(out_high, 1) < 0 || ::dup2(out_high, 2) < 0) ChildFailed(report);
  // Descriptors another part of the process opened without close-on-exec
  // (client connections, for one) are not the program's business; the
  // report pipe closes at exec.
  const auto keep = static_cast<unsigned>(report);
  if ((keep > 3 && ::close_range(3, keep - 1, 0) != 0) || ::close_range(keep + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ChildFailed(report);
  ::execve(path, argv, envp);
  ChildFailed(report);
}

// Starts the program with in and out as its standard input and output (and
// error); its process id, or the errno of what failed.
Result<pid_t> StartProgram(const std::string& path, char* const argv[], char* const envp[], int in, int out) {
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return Fail(std::string("report pipe: ") + std::strerror(errno));
  UniqueFd report_r(report_fds[0]), report_w(report_fds[1]);
  struct rlimit lim {};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                         : 1 << 16;
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(parent, path.c_str(), argv, envp, in, out, report_w.Get(), max_fd);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(std::strerror(fork_errno));
  report_w.Close();
  // End of file: the program was executed. Otherwise the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.Get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return Fail(std::strerror(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO));
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Status RunProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                  std::string_view input, RunReport* report) {
  RunReport unused;
  RunReport& rep = report != nullptr ? *report : unused;
  rep = RunReport{};
  if (auto e = ctx.Err()) return Fail(*e);
  auto sys_fail = [&](const char* what) { return Fail("start " + path + ": " + what + ": " + std::strerror(errno)); };

  int in_fds[2], out_fds[2];
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return sys_fail("pipe");
  UniqueFd in_r(in_fds[0]), in_w(in_fds[1]);
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return sys_fail("pipe");
  UniqueFd out_r(out_fds[0]), out_w(out_fds[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return sys_fail("eventfd");

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ProgramEnvironment();
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto started = StartProgram(path, argv.data(), envp.data(), in_r.Get(), out_w.Get());
  if (!started) return Fail("start " + path + ": " + started.error().Text());
  const pid_t pid = *started;
  rep.Started = true;
  // Our copy of the read end stays open: what is left in the pipe when the
  // program has ended tells whether it read everything.
  out_w.Close();

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int wake_fd = wake.Get();
  Registration reg = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  SetNonBlocking(in_w.Get());
  SetNonBlocking(out_r.Get());
  if (input.empty()) in_w.Close();

  std::string tail;
  size_t written = 0;
  bool write_failed = false;
  auto input_read = [&] {
    int left = 0;
    return !write_failed && written >= input.size() && ::ioctl(in_r.Get(), FIONREAD, &left) == 0 && left == 0;
  };
  std::optional<int> status;
  char buf[65536];
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(out_r.Get(), buf, sizeof buf);
      if (n > 0) {
        AppendTail(tail, buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno != EAGAIN)) out_r.Close();
      return;
    }
  };

  while (!status) {
    struct pollfd p[4];
    int np = 0;
    p[np++] = {wake.Get(), POLLIN, 0};
    int i_in = -1, i_out = -1, i_pid = -1;
    if (in_w.Valid()) {
      i_in = np;
      p[np++] = {in_w.Get(), POLLOUT, 0};
    }
    if (out_r.Valid()) {
      i_out = np;
      p[np++] = {out_r.Get(), POLLIN, 0};
    }
    if (pidfd.Valid()) {
      i_pid = np;
      p[np++] = {pidfd.Get(), POLLIN, 0};
    }
    // Without a process descriptor the exit is noticed by polling.
    int timeout = pidfd.Valid() ? -1 : 20;
    int n = ::poll(p, static_cast<nfds_t>(np), timeout);
    if (n < 0 && errno != EINTR) {
      // Cannot wait for the program safely: stop it rather than leave it behind.
      ::kill(-pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
      rep.Stopped = true;
      rep.ReadInput = input_read();
      return Fail(std::string("wait for ") + path + ": " + std::strerror(errno));
    }
    if (n > 0 && (p[0].revents & POLLIN)) {
      ::kill(-pid, SIGKILL);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      rep.Stopped = true;
      rep.ReadInput = input_read();
      return Fail(ctx.Err().value_or(CanceledError()));
    }
    if (i_in >= 0 && p[i_in].revents) {
      while (written < input.size()) {
        size_t chunk = std::min<size_t>(input.size() - written, 65536);
        ssize_t w = ::write(in_w.Get(), input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        // The program's exit status tells what went wrong.
        write_failed = true;
        written = input.size();
      }
      if (written >= input.size()) in_w.Close();
    }
    if (i_out >= 0 && p[i_out].revents) drain();
    if (i_pid < 0 || (p[i_pid].revents & POLLIN)) {
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &st, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid) status = st;
    }
  }
  reg.Reset();
  rep.ReadInput = input_read();
  // Whatever it printed before it ended; a descendant holding the pipe open
  // is not waited for.
  if (out_r.Valid()) drain();

  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  std::string msg = ExitText(*status);
  if (std::string line = LastLine(tail); !line.empty()) msg += ": " + line;
  return Fail(msg);
}

}  // namespace quorvane::base
