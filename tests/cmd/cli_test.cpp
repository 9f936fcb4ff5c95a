/*
 * Tests the command-line parser on a small tree built by MakeTree. Its flags write into an Opts
 * record, and its leaf actions append "path: args" lines to Ran. RunCli executes a tree against an
 * argument vector and captures stdout, stderr and the returned status separately. The tests cover
 * help layout, version output, typed flag parsing in any position, exact error texts, help topics
 * and completion scripts. Each case builds a fresh Opts and tree, because parsing writes into the
 * bound fields and remembers which flags were set.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/cli/command.hpp"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;

// Parsing writes each flag's value straight into these fields; they start at zero, and a flag's
// default overwrites its field.
struct Opts {
  std::string Config;
  std::string Type;
  int64_t Id = 0;
  int Limit = 0;
  double Confidence = 0;
  bool DryRun = false;
  base::Duration Wait{};
  std::vector<std::string> Sources;
  std::vector<std::string> Ran;  // "path: args"
};

// A tree shaped like the real one: root with an inherited option, a runnable
// leaf with typed options, a group without an action, and a leaf taking one
// argument.
std::unique_ptr<Command> MakeTree(Opts& o) {
  auto root = std::make_unique<Command>("prog", "Short help of prog");
  // RootHelp opens with LongHelp and not the short text, so the root's own help page prefers
  // LongHelp.
  root->LongHelp = "prog does things.\nSecond line.";
  // Setting Version adds --version and -v to the root only; the Version test shows train rejects
  // --version.
  root->Version = "1.2.3 (commit abc, built now)";
  // Inherited makes --config and -c accepted after any subcommand and lists them under Global
  // Flags on descendants' help pages.
  root->AddFlag(&o.Config, "config", "", "path to config.yaml").ShortName('c').Inherited();

  // One action shared by all leaves: "train extra" records "prog train: extra".
  auto record = [&o](Command& c, const std::vector<std::string>& args) -> base::Status {
    std::string s = c.CommandPath() + ":";
    for (const auto& a : args) s += " " + a;
    o.Ran.push_back(s);
    return {};
  };

  auto train = std::make_unique<Command>("train", "Run a pass", record);
  // Order sorts the listing as list (20), train (30), classify (40), followed by the built-in help
  // and completion, as RootHelp shows.
  train->Order = 30;
  train->AddFlag(&o.DryRun, "dry-run", false, "do not write artifacts");
  // A non-zero default is printed, as "(default 50)"; false, empty and zero defaults print
  // nothing, as LeafHelp shows.
  train->AddFlag(&o.Limit, "max-escalations", 50, "cap on LLM calls this run");
  // The list flag may repeat and splits on commas: "INBOX,Junk" plus "review-queue" gives three
  // entries.
  train->AddFlag(&o.Sources, "source", {}, "training sources");
  train->AddFlag(&o.Wait, "wait", 0s, "how long to wait");
  root->Add(std::move(train));

  // With no action, running list, even with an unknown word after it, prints its help and
  // succeeds.
  auto list = std::make_unique<Command>("list", "Manage entries");
  list->Order = 20;
  auto add = std::make_unique<Command>("add", "Add an entry", record);
  add->AddFlag(&o.Type, "type", "address", "subject type: address|domain");
  add->AddFlag(&o.Confidence, "confidence", 1.0, "confidence 0.0-1.0");
  add->AddFlag(&o.Id, "id", 0, "entry id");
  list->Add(std::move(add));
  root->Add(std::move(list));

  // Only the first word of the usage text is the command's name; help prints the whole text in its
  // Usage line.
  auto classify = std::make_unique<Command>("classify <file>", "Dry-run a file", record);
  classify->Order = 40;
  // Zero or two arguments fail with "accepts 1 arg(s), received N", and the action is not run.
  classify->Args = ExactArgs(1);
  root->Add(std::move(classify));
  return root;
}

struct Outcome {
  base::Status Status;
  std::string Out, Err;
};

Outcome RunCli(Command& root, std::vector<std::string> args) {
  std::ostringstream out, err;
  Outcome r{root.Execute(args, out, err), {}, {}};
  r.Out = out.str();
  r.Err = err.str();
  return r;
}

const char* RootHelp = R"(prog does things.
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
  // A root without an action prints its help even when only a flag is given, as in "-c x.yaml".
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}, {"-c", "x.yaml"}}) {
    Opts o;
    auto root = MakeTree(o);
    Outcome r = RunCli(*root, args);
    ASSERT_TRUE(r.Status.has_value()) << r.Status.error().Text();
    EXPECT_EQ(r.Out, RootHelp);
    EXPECT_EQ(r.Err, "");
  }
}

TEST(Cli, LeafHelp) {
  Opts o;
  auto root = MakeTree(o);
  Outcome r = RunCli(*root, {"train", "--help"});
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Out, R"(Run a pass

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
  // "help list add" walks the path and prints the same page as "list add --help".
  Outcome a = RunCli(*root, {"help", "list", "add"});
  ASSERT_TRUE(a.Status.has_value());
  EXPECT_EQ(a.Out, R"(Add an entry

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
  Outcome c = RunCli(*root, {"classify", "-h"});
  EXPECT_NE(c.Out.find("Usage:\n  prog classify <file> [flags]\n"), std::string::npos) << c.Out;
}

TEST(Cli, GroupWithoutActionPrintsItsHelp) {
  // An unknown word under list still prints list's help, whereas an unknown word at the root is an
  // error (see Errors).
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"list", "bogus"}}) {
    Opts o;
    auto root = MakeTree(o);
    Outcome r = RunCli(*root, args);
    ASSERT_TRUE(r.Status.has_value());
    EXPECT_EQ(r.Out, R"(Manage entries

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
    auto root = MakeTree(o);
    Outcome r = RunCli(*root, {flag});
    ASSERT_TRUE(r.Status.has_value());
    EXPECT_EQ(r.Out, "prog version 1.2.3 (commit abc, built now)\n");
  }
  Opts o;
  auto root = MakeTree(o);
  Outcome r = RunCli(*root, {"train", "--version"});
  ASSERT_FALSE(r.Status.has_value());
  EXPECT_EQ(r.Status.error().Text(), "unknown flag: --version");
}

TEST(Cli, ParsesTypedOptionsAnywhere) {
  Opts o;
  auto root = MakeTree(o);
  // Trace: "0x10" is read as 16, so a base prefix is accepted; "extra" between flags becomes a
  // positional argument; "1m30s" gives 90s; --config is accepted before the subcommand.
  Outcome r = RunCli(*root, {"--config=a.yaml", "train", "--dry-run", "--max-escalations", "0x10", "--source",
                             "INBOX,Junk", "extra", "--source=review-queue", "--wait=1m30s"});
  ASSERT_TRUE(r.Status.has_value()) << r.Status.error().Text();
  EXPECT_EQ(o.Config, "a.yaml");
  EXPECT_TRUE(o.DryRun);
  EXPECT_EQ(o.Limit, 16);
  EXPECT_EQ(o.Sources, (std::vector<std::string>{"INBOX", "Junk", "review-queue"}));
  EXPECT_EQ(o.Wait, 90s);
  EXPECT_EQ(o.Ran, std::vector<std::string>{"prog train: extra"});

  Opts p;
  auto root2 = MakeTree(p);
  // "-cb.yaml" attaches a value to a shorthand; "--id=-3" passes a negative value through "=";
  // "--" ends flag parsing, so "--not-a-flag" is positional.
  Outcome s = RunCli(
      *root2, {"list", "add", "-cb.yaml", "--type", "domain", "--confidence", "5", "--id=-3", "--", "--not-a-flag"});
  ASSERT_TRUE(s.Status.has_value()) << s.Status.error().Text();
  EXPECT_EQ(p.Config, "b.yaml");
  EXPECT_EQ(p.Type, "domain");
  EXPECT_EQ(p.Confidence, 5.0);
  EXPECT_EQ(p.Id, -3);
  EXPECT_EQ(p.Ran, std::vector<std::string>{"prog list add: --not-a-flag"});
  // FlagChanged is true only for flags given on the command line, not for those left at their
  // defaults.
  EXPECT_TRUE(root2->FindChild("list")->FindChild("add")->FlagChanged("type"));
  EXPECT_FALSE(root2->FindChild("list")->FindChild("add")->FlagChanged("help"));

  Opts q;
  auto root3 = MakeTree(q);
  // A boolean accepts an explicit "=false"; the limit keeps its default of 50 because it was not
  // given.
  Outcome t = RunCli(*root3, {"-c", "c.yaml", "train", "--dry-run=false"});
  ASSERT_TRUE(t.Status.has_value()) << t.Status.error().Text();
  EXPECT_EQ(q.Config, "c.yaml");
  EXPECT_FALSE(q.DryRun);
  EXPECT_EQ(q.Limit, 50);  // the default
}

// The error texts carry no program prefix, which the binary adds. "bogus --help" still fails, so
// unknown commands are checked before help. In "-hx", grouped shorthands are read one letter at a
// time and x is unknown. 99999999999 is outside the int range.
TEST(Cli, Errors) {
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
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
       "invalid argument \"ten\" for \"--max-escalations\" flag: not an integer"},
      {{"train", "--max-escalations", "99999999999"},
       "invalid argument \"99999999999\" for \"--max-escalations\" flag: out of range"},
      {{"list", "add", "--confidence", "high"}, "invalid argument \"high\" for \"--confidence\" flag: not a number"},
      {{"train", "--dry-run=maybe"},
       "invalid argument \"maybe\" for \"--dry-run\" flag: not a boolean (true or false)"},
      {{"train", "--wait", "5"}, "invalid argument \"5\" for \"--wait\" flag: time: missing unit in duration \"5\""},
      {{"classify"}, "accepts 1 arg(s), received 0"},
      {{"classify", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"completion", "bash", "extra"}, "unknown command \"extra\" for \"prog completion bash\""},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto root = MakeTree(o);
    Outcome r = RunCli(*root, c.Args);
    ASSERT_FALSE(r.Status.has_value()) << c.Args[0];
    EXPECT_EQ(r.Status.error().Text(), c.Want);
    EXPECT_EQ(r.Out, "");  // no usage text on failure
    EXPECT_EQ(r.Err, "");
    // No action runs when parsing fails.
    EXPECT_TRUE(o.Ran.empty());
  }
}

TEST(Cli, HelpForUnknownTopic) {
  Opts o;
  auto root = MakeTree(o);
  // An unknown help topic still succeeds; the message and the root usage go to stderr, and stdout
  // stays empty.
  Outcome r = RunCli(*root, {"help", "bogus"});
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("Unknown help topic [`bogus`]\nUsage:\n  prog [command]\n")) << r.Err;
}

TEST(Cli, CompletionScripts) {
  Opts o;
  auto root = MakeTree(o);
  Outcome r = RunCli(*root, {"completion", "bash"});
  ASSERT_TRUE(r.Status.has_value());
  // The bash script registers a completion function named after the program and has one case arm
  // per command path. The root arm lists the children in Order, followed by help and completion.
  EXPECT_NE(r.Out.find("complete -o default -o filenames -F __prog_complete prog"), std::string::npos);
  EXPECT_NE(r.Out.find("'list') echo 'add' ;;"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("'') echo 'list train classify help completion' ;;"), std::string::npos);
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    Opts p;
    auto root2 = MakeTree(p);
    Outcome s = RunCli(*root2, {"completion", shell});
    ASSERT_TRUE(s.Status.has_value()) << shell;
    EXPECT_NE(s.Out.find("prog"), std::string::npos) << shell;
    // Each other shell's script must include the flag names, shown here by max-escalations.
    EXPECT_NE(s.Out.find("max-escalations"), std::string::npos) << shell;
  }
  Opts q;
  auto root3 = MakeTree(q);
  // "completion" with no shell prints its own help, which lists one subcommand per shell.
  Outcome h = RunCli(*root3, {"completion"});
  ASSERT_TRUE(h.Status.has_value());
  EXPECT_TRUE(h.Out.starts_with("Generate the autocompletion script for prog for the specified shell.\n")) << h.Out;
  EXPECT_NE(h.Out.find("  bash        Generate the autocompletion script for bash\n"), std::string::npos) << h.Out;
}

}  // namespace
}  // namespace quorvane::cli
