#include <gtest/gtest.h>

#include <sstream>

#include "cmd/cli/command.hpp"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;

struct Opts {
  std::string config;
  std::string type;
  int64_t id = 0;
  int limit = 0;
  double confidence = 0;
  bool dry_run = false;
  base::Duration wait{};
  std::vector<std::string> sources;
  std::vector<std::string> ran;  // "path: args"
};

// A tree shaped like the real one: root with an inherited option, a runnable
// leaf with typed options, a group without an action, and a leaf taking one
// argument.
std::unique_ptr<Command> make_tree(Opts& o) {
  auto root = std::make_unique<Command>("prog", "Short help of prog");
  root->long_help = "prog does things.\nSecond line.";
  root->version = "1.2.3 (commit abc, built now)";
  root->add_flag(&o.config, "config", "", "path to config.yaml").short_name('c').inherited();

  auto record = [&o](Command& c, const std::vector<std::string>& args) -> base::Status {
    std::string s = c.command_path() + ":";
    for (const auto& a : args) s += " " + a;
    o.ran.push_back(s);
    return {};
  };

  auto train = std::make_unique<Command>("train", "Run a pass", record);
  train->order = 30;
  train->add_flag(&o.dry_run, "dry-run", false, "do not write artifacts");
  train->add_flag(&o.limit, "max-escalations", 50, "cap on LLM calls this run");
  train->add_flag(&o.sources, "source", {}, "training sources");
  train->add_flag(&o.wait, "wait", 0s, "how long to wait");
  root->add(std::move(train));

  auto list = std::make_unique<Command>("list", "Manage entries");
  list->order = 20;
  auto add = std::make_unique<Command>("add", "Add an entry", record);
  add->add_flag(&o.type, "type", "address", "subject type: address|domain");
  add->add_flag(&o.confidence, "confidence", 1.0, "confidence 0.0-1.0");
  add->add_flag(&o.id, "id", 0, "entry id");
  list->add(std::move(add));
  root->add(std::move(list));

  auto classify = std::make_unique<Command>("classify <file>", "Dry-run a file", record);
  classify->order = 40;
  classify->args = exact_args(1);
  root->add(std::move(classify));
  return root;
}

struct Outcome {
  base::Status status;
  std::string out, err;
};

Outcome run(Command& root, std::vector<std::string> args) {
  std::ostringstream out, err;
  Outcome r{root.execute(args, out, err), {}, {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

const char* kRootHelp = R"(prog does things.
Second line.

Usage:
  prog [command]

Available Commands:
  list        Manage entries
  train       Run a pass
  classify    Dry-run a file
  help        Help about any command
  completion  Generate the autocompletion script for the specified shell

Flags:
  -c, --config string   path to config.yaml
  -h, --help            help for prog
  -v, --version         version for prog

Use "prog [command] --help" for more information about a command.
)";

TEST(Cli, RootHelpEverywhere) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}, {"-c", "x.yaml"}}) {
    Opts o;
    auto root = make_tree(o);
    Outcome r = run(*root, args);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, LeafHelp) {
  Opts o;
  auto root = make_tree(o);
  Outcome r = run(*root, {"train", "--help"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, R"(Run a pass

Usage:
  prog train [flags]

Flags:
      --dry-run               do not write artifacts
  -h, --help                  help for train
      --max-escalations int   cap on LLM calls this run (default 50)
      --source strings        training sources
      --wait duration         how long to wait

Global Flags:
  -c, --config string   path to config.yaml
)");
  Outcome a = run(*root, {"help", "list", "add"});
  ASSERT_TRUE(a.status.has_value());
  EXPECT_EQ(a.out, R"(Add an entry

Usage:
  prog list add [flags]

Flags:
      --confidence float   confidence 0.0-1.0 (default 1)
  -h, --help               help for add
      --id int             entry id
      --type string        subject type: address|domain (default "address")

Global Flags:
  -c, --config string   path to config.yaml
)");
  Outcome c = run(*root, {"classify", "-h"});
  EXPECT_NE(c.out.find("Usage:\n  prog classify <file> [flags]\n"), std::string::npos) << c.out;
}

TEST(Cli, GroupWithoutActionPrintsItsHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"list", "bogus"}}) {
    Opts o;
    auto root = make_tree(o);
    Outcome r = run(*root, args);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, R"(Manage entries

Usage:
  prog list [command]

Available Commands:
  add         Add an entry

Flags:
  -h, --help   help for list

Global Flags:
  -c, --config string   path to config.yaml

Use "prog list [command] --help" for more information about a command.
)");
  }
}

TEST(Cli, Version) {
  for (const char* flag : {"--version", "-v"}) {
    Opts o;
    auto root = make_tree(o);
    Outcome r = run(*root, {flag});
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, "prog version 1.2.3 (commit abc, built now)\n");
  }
  Opts o;
  auto root = make_tree(o);
  Outcome r = run(*root, {"train", "--version"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "unknown flag: --version");
}

TEST(Cli, ParsesTypedOptionsAnywhere) {
  Opts o;
  auto root = make_tree(o);
  Outcome r = run(*root, {"--config=a.yaml", "train", "--dry-run", "--max-escalations", "0x10", "--source",
                          "INBOX,Junk", "extra", "--source=review-queue", "--wait=1m30s"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(o.config, "a.yaml");
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(o.limit, 16);
  EXPECT_EQ(o.sources, (std::vector<std::string>{"INBOX", "Junk", "review-queue"}));
  EXPECT_EQ(o.wait, 90s);
  EXPECT_EQ(o.ran, std::vector<std::string>{"prog train: extra"});

  Opts p;
  auto root2 = make_tree(p);
  Outcome s = run(
      *root2, {"list", "add", "-cb.yaml", "--type", "domain", "--confidence", "5", "--id=-3", "--", "--not-a-flag"});
  ASSERT_TRUE(s.status.has_value()) << s.status.error().text();
  EXPECT_EQ(p.config, "b.yaml");
  EXPECT_EQ(p.type, "domain");
  EXPECT_EQ(p.confidence, 5.0);
  EXPECT_EQ(p.id, -3);
  EXPECT_EQ(p.ran, std::vector<std::string>{"prog list add: --not-a-flag"});
  EXPECT_TRUE(root2->find_child("list")->find_child("add")->flag_changed("type"));
  EXPECT_FALSE(root2->find_child("list")->find_child("add")->flag_changed("help"));

  Opts q;
  auto root3 = make_tree(q);
  Outcome t = run(*root3, {"-c", "c.yaml", "train", "--dry-run=false"});
  ASSERT_TRUE(t.status.has_value()) << t.status.error().text();
  EXPECT_EQ(q.config, "c.yaml");
  EXPECT_FALSE(q.dry_run);
  EXPECT_EQ(q.limit, 50);  // the default
}

TEST(Cli, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"prog\""},
      {{"bogus", "--help"}, "unknown command \"bogus\" for \"prog\""},
      {{"--nope"}, "unknown flag: --nope"},
      {{"train", "--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"train", "-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"train", "-c"}, "flag needs an argument: 'c' in -c"},
      {{"train", "--max-escalations", "ten"},
       "invalid argument \"ten\" for \"--max-escalations\" flag: strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {{"train", "--max-escalations", "99999999999"},
       "invalid argument \"99999999999\" for \"--max-escalations\" flag: strconv.ParseInt: parsing \"99999999999\": "
       "value out of range"},
      {{"list", "add", "--confidence", "high"},
       "invalid argument \"high\" for \"--confidence\" flag: strconv.ParseFloat: parsing \"high\": invalid syntax"},
      {{"train", "--dry-run=maybe"},
       "invalid argument \"maybe\" for \"--dry-run\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"train", "--wait", "5"}, "invalid argument \"5\" for \"--wait\" flag: time: missing unit in duration \"5\""},
      {{"classify"}, "accepts 1 arg(s), received 0"},
      {{"classify", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"completion", "bash", "extra"}, "unknown command \"extra\" for \"prog completion bash\""},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto root = make_tree(o);
    Outcome r = run(*root, c.args);
    ASSERT_FALSE(r.status.has_value()) << c.args[0];
    EXPECT_EQ(r.status.error().text(), c.want);
    EXPECT_EQ(r.out, "");  // no usage text on failure
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(o.ran.empty());
  }
}

TEST(Cli, HelpForUnknownTopic) {
  Opts o;
  auto root = make_tree(o);
  Outcome r = run(*root, {"help", "bogus"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Unknown help topic [`bogus`]\nUsage:\n  prog [command]\n")) << r.err;
}

TEST(Cli, CompletionScripts) {
  Opts o;
  auto root = make_tree(o);
  Outcome r = run(*root, {"completion", "bash"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_NE(r.out.find("complete -o default -o filenames -F __prog_complete prog"), std::string::npos);
  EXPECT_NE(r.out.find("'list') echo 'add' ;;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'') echo 'list train classify help completion' ;;"), std::string::npos);
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    Opts p;
    auto root2 = make_tree(p);
    Outcome s = run(*root2, {"completion", shell});
    ASSERT_TRUE(s.status.has_value()) << shell;
    EXPECT_NE(s.out.find("prog"), std::string::npos) << shell;
    EXPECT_NE(s.out.find("max-escalations"), std::string::npos) << shell;
  }
  Opts q;
  auto root3 = make_tree(q);
  Outcome h = run(*root3, {"completion"});
  ASSERT_TRUE(h.status.has_value());
  EXPECT_TRUE(h.out.starts_with("Generate the autocompletion script for prog for the specified shell.\n")) << h.out;
  EXPECT_NE(h.out.find("  bash        Generate the autocompletion script for bash\n"), std::string::npos) << h.out;
}

}  // namespace
}  // namespace quorvane::cli
