// classify: a dry run of one message file through the classifier; nothing is
// written to the database.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/command_output.hpp"
#include "cmd/wiring/wiring.hpp"
#include "ports/recorder.hpp"
#include "milter/session.hpp"
#include "mime/parser.hpp"

namespace quorvane::cmd {

namespace {

// The system's error text in the lower-case form logs elsewhere use.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The largest message file taken: what the milter keeps of a message, its
// headers and its body.
constexpr size_t kMaxMessageFile = milter::kBodyCap + milter::kHeaderCap;

// A regular file of at most kMaxMessageFile bytes; anything else (a device,
// a pipe, a directory, a larger file) is refused before it is read.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail("stat " + path + ": " + ErrnoText(err));
  }
  auto refuse = [&](std::string why) {
    ::close(fd);
    return base::Fail(why);
  };
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::string too_large = fmt::format("file is larger than {} bytes", kMaxMessageFile);
  if (static_cast<uint64_t>(st.st_size) > kMaxMessageFile) return refuse(too_large);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + ErrnoText(err));
    }
    // A file that grows while it is read is held to the same limit.
    if (data.size() + static_cast<size_t>(n) > kMaxMessageFile) return refuse(too_large);
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Status RunClassify(const Globals& g, cli::Command& cmd, const std::string& path) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  std::shared_ptr<ports::Logger> logger = cmd::NewLogger(loaded->Log);

  auto raw = ReadFile(path);
  if (!raw) return base::FailWrap(raw.error(), "classify: read " + path);
  domain::Message msg = mime::Parse(*raw, domain::Envelope{});

  auto opened = OpenStore("classify", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  const base::Context ctx = base::Context::Background();
  auto classifier = NewClassifier(ctx, st, logger, ports::NoRecorder(), loaded->Cfg);
  if (!classifier) return base::FailWrap(classifier.error(), "classify");
  auto score = (*classifier)->Score(ctx, msg);
  if (!score) return base::FailWrap(score.error(), "classify");
  return PrintJson(cmd.Out(), *score);
}

std::unique_ptr<cli::Command> NewClassifyCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("classify <file>", "Dry-run a message file through the classifier");
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = [&g](cli::Command& c, const std::vector<std::string>& args) { return RunClassify(g, c, args[0]); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::classify, NewClassifyCmd)

}  // namespace quorvane::cmd
