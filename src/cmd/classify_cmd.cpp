// classify: a dry run of one message file through the classifier; nothing is
// written to the database.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/command_output.hpp"
#include "cmd/wiring/wiring.hpp"
#include "ports/recorder.hpp"
#include "milter/session.hpp"
#include "mime/adapter.hpp"
#include "mime/parser.hpp"

namespace quorvane::cmd {

namespace {

// The largest message file taken: what the milter keeps of a message, its
// headers and its body.
constexpr size_t MaxMessageFile = milter::BodyCap + milter::HeaderCap;

base::Status RunClassify(const Globals& g, cli::Command& cmd, const std::string& path) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  std::shared_ptr<ports::Logger> logger = cmd::NewLogger(loaded->Log);

  // A device, a pipe or a directory is refused before it is read.
  auto raw = base::ReadRegularFile(path, MaxMessageFile);
  if (!raw) return base::FailWrap(raw.error(), "classify: read " + path);
  mime::LimitReport limits(logger);
  domain::Message msg = mime::Parse(*raw, domain::Envelope{}, &limits);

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
