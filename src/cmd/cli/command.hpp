#pragma once
// A small command tree for the executable: commands with sub-commands, local
// and inherited (persistent) options of a few value types, generated help,
// a help command, --help/-h, --version/-v on the root and a shell-completion
// command. The texts follow the conventions administrators know from other
// service tools of this kind, so scripts and habits carry over.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace quorvane::cli {

class Command;

class Flag {
 public:
  std::string Name;
  char Shorthand = 0;
  std::string Usage;
  std::string Type;         // "string", "int", "int64", "float64", "bool", "duration", "stringSlice"
  std::string DefaultText;  // as shown in help
  bool ZeroDefault = true;  // the type's zero value: help shows no default
  bool Persistent = false;  // inherited by every sub-command
  bool Hidden = false;
  bool Changed = false;  // given on the command line
  // Parses and stores one value; the error is the reason only.
  std::function<base::Status(std::string_view)> Set;

  bool IsBool() const { return Type == "bool"; }
  Flag& ShortName(char c) {
    Shorthand = c;
    return *this;
  }
  Flag& Inherited() {
    Persistent = true;
    return *this;
  }
};

// Argument checks a command can set (an empty check accepts anything).
using ArgsCheck = std::function<base::Status(const Command&, const std::vector<std::string>&)>;
ArgsCheck ExactArgs(int n);
ArgsCheck NoArgs();

class Command {
 public:
  using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

  // "name [args]": the first word is the command's name; the rest is shown
  // in the usage line.
  std::string Use;
  std::string ShortHelp;
  std::string LongHelp;
  std::string Example;
  std::string Version;  // root only: enables --version/-v
  int Order = 0;        // sub-commands are listed by order, then as added
  bool Hidden = false;
  ArgsCheck Args;
  RunFunc Run;  // none: the command prints its help

  Command() = default;
  Command(std::string use, std::string short_, RunFunc run = {})
      : Use(std::move(use)), ShortHelp(std::move(short_)), Run(std::move(run)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  bool Runnable() const { return static_cast<bool>(Run); }

  Command& Add(std::unique_ptr<Command> sub);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return subs_; }
  // Sub-commands in listing order (order key, then insertion).
  std::vector<Command*> SortedCommands() const;
  Command* FindChild(std::string_view name) const;

  // Options bound to variables; the variable takes the default at once.
  Flag& AddFlag(std::string* target, std::string name, std::string def, std::string usage);
  Flag& AddFlag(int64_t* target, std::string name, int64_t def, std::string usage);
  Flag& AddFlag(int* target, std::string name, int def, std::string usage);
  // An "int" option of the full 64-bit range, as the platform's int of the
  // tools administrators know it from.
  Flag& AddIntFlag(int64_t* target, std::string name, int64_t def, std::string usage);
  Flag& AddFlag(double* target, std::string name, double def, std::string usage);
  Flag& AddFlag(bool* target, std::string name, bool def, std::string usage);
  Flag& AddFlag(base::Duration* target, std::string name, base::Duration def, std::string usage);
  // Repeatable; each value may list several items separated by commas.
  Flag& AddFlag(std::vector<std::string>* target, std::string name, std::vector<std::string> def, std::string usage);

  const std::vector<std::unique_ptr<Flag>>& OwnFlags() const { return flags_; }
  // Own options plus the help option, sorted by name.
  std::vector<const Flag*> LocalFlags() const;
  // Persistent options of the ancestors, sorted by name.
  std::vector<const Flag*> InheritedFlags() const;
  // Looks an option up among own and inherited ones.
  Flag* Lookup(std::string_view name);
  Flag* LookupShort(char c);
  // Whether an option (own or inherited) was given on the command line.
  bool FlagChanged(std::string_view name);

  std::string HelpText();
  std::string UsageText();
  std::string VersionText() const;

  // Streams of the running command (standard output and error by default).
  std::ostream& Out();
  std::ostream& Err();

  // Runs the tree from the root with the arguments after the program name.
  // The error, if any, is the text the caller prints; nothing else is.
  base::Status Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // Shell completion scripts for the tree below this command's root.
  std::string CompletionScript(std::string_view shell);

 private:
  Flag& PushFlag(std::unique_ptr<Flag> f);
  void EnsureDefaults();
  void EnsureHelpFlag();
  int NamePadding() const;
  base::Result<Command*> Find(std::vector<std::string>& args);
  base::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args);
  std::vector<std::string> StripFlags(const std::vector<std::string>& args);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> subs_;
  std::vector<std::unique_ptr<Flag>> flags_;
  bool help_flag_ = false;
  bool help_value_ = false;
  bool version_value_ = false;
  bool defaults_done_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace quorvane::cli
