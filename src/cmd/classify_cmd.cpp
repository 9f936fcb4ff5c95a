// classify: a dry run of one message file through the classifier; nothing is
// written to the database.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/output.hpp"
#include "cmd/wiring/wiring.hpp"
#include "metrics/recorder.hpp"
#include "mime/parser.hpp"

namespace quorvane::cmd {

namespace {

// The system's error text in the lower-case form logs elsewhere use.
std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("open " + path + ": " + errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail("read " + path + ": " + errno_text(err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Status runClassify(const Globals& g, cli::Command& cmd, const std::string& path) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  std::shared_ptr<ports::Logger> logger = cmd::new_logger(loaded->log);

  auto raw = read_file(path);
  if (!raw) return base::fail_wrap(raw.error(), "classify: read " + path);
  domain::Message msg = mime::Parse(*raw, domain::Envelope{});

  auto opened = openStore("classify", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  const base::Context ctx = base::Context::background();
  auto classifier = newClassifier(ctx, st, logger, metrics::Nop(), loaded->cfg);
  if (!classifier) return base::fail_wrap(classifier.error(), "classify");
  auto score = (*classifier)->Score(ctx, msg);
  if (!score) return base::fail_wrap(score.error(), "classify");
  return printJSON(cmd.out(), *score);
}

std::unique_ptr<cli::Command> newClassifyCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("classify <file>", "Dry-run a message file through the classifier");
  cmd->args = cli::exact_args(1);
  cmd->run = [&g](cli::Command& c, const std::vector<std::string>& args) { return runClassify(g, c, args[0]); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::classify, newClassifyCmd)

}  // namespace quorvane::cmd
