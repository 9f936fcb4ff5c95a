#pragma once
// A small command tree for the executable: commands with sub-commands, local
// and inherited (persistent) options of a few value types, generated help,
// a help command, --help/-h, --version/-v on the root and a shell-completion
// command. The texts follow the conventions administrators know from other
// Go-era service tools, so scripts and habits carry over.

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
  std::string name;
  char shorthand = 0;
  std::string usage;
  std::string type;          // "string", "int", "int64", "float64", "bool", "duration", "stringSlice"
  std::string default_text;  // as shown in help
  bool zero_default = true;  // the type's zero value: help shows no default
  bool persistent = false;   // inherited by every sub-command
  bool hidden = false;
  bool changed = false;  // given on the command line
  // Parses and stores one value; the error is the reason only.
  std::function<base::Status(std::string_view)> set;

  bool is_bool() const { return type == "bool"; }
  Flag& short_name(char c) {
    shorthand = c;
    return *this;
  }
  Flag& inherited() {
    persistent = true;
    return *this;
  }
};

// Argument checks a command can set (an empty check accepts anything).
using ArgsCheck = std::function<base::Status(const Command&, const std::vector<std::string>&)>;
ArgsCheck exact_args(int n);
ArgsCheck no_args();

class Command {
 public:
  using Run = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

  // "name [args]": the first word is the command's name; the rest is shown
  // in the usage line.
  std::string use;
  std::string short_help;
  std::string long_help;
  std::string example;
  std::string version;  // root only: enables --version/-v
  int order = 0;        // sub-commands are listed by order, then as added
  bool hidden = false;
  ArgsCheck args;
  Run run;  // none: the command prints its help

  Command() = default;
  Command(std::string use_, std::string short_, Run run_ = {})
      : use(std::move(use_)), short_help(std::move(short_)), run(std::move(run_)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string name() const;
  std::string command_path() const;
  Command* parent() const { return parent_; }
  Command& root();
  bool runnable() const { return static_cast<bool>(run); }

  Command& add(std::unique_ptr<Command> sub);
  const std::vector<std::unique_ptr<Command>>& commands() const { return subs_; }
  // Sub-commands in listing order (order key, then insertion).
  std::vector<Command*> sorted_commands() const;
  Command* find_child(std::string_view name) const;

  // Options bound to variables; the variable takes the default at once.
  Flag& add_flag(std::string* target, std::string name, std::string def, std::string usage);
  Flag& add_flag(int64_t* target, std::string name, int64_t def, std::string usage);
  Flag& add_flag(int* target, std::string name, int def, std::string usage);
  // An "int" option of the full 64-bit range, as the platform's int of the
  // tools administrators know it from.
  Flag& AddIntFlag(int64_t* target, std::string name, int64_t def, std::string usage);
  Flag& add_flag(double* target, std::string name, double def, std::string usage);
  Flag& add_flag(bool* target, std::string name, bool def, std::string usage);
  Flag& add_flag(base::Duration* target, std::string name, base::Duration def, std::string usage);
  // Repeatable; each value may list several items separated by commas.
  Flag& add_flag(std::vector<std::string>* target, std::string name, std::vector<std::string> def, std::string usage);

  const std::vector<std::unique_ptr<Flag>>& own_flags() const { return flags_; }
  // Own options plus the help option, sorted by name.
  std::vector<const Flag*> local_flags() const;
  // Persistent options of the ancestors, sorted by name.
  std::vector<const Flag*> inherited_flags() const;
  // Looks an option up among own and inherited ones.
  Flag* lookup(std::string_view name);
  Flag* lookup_short(char c);
  // Whether an option (own or inherited) was given on the command line.
  bool flag_changed(std::string_view name);

  std::string help_text();
  std::string usage_text();
  std::string version_text() const;

  // Streams of the running command (standard output and error by default).
  std::ostream& out();
  std::ostream& err();

  // Runs the tree from the root with the arguments after the program name.
  // The error, if any, is the text the caller prints; nothing else is.
  base::Status execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // Shell completion scripts for the tree below this command's root.
  std::string completion_script(std::string_view shell);

 private:
  Flag& push_flag(std::unique_ptr<Flag> f);
  void ensure_defaults();
  void ensure_help_flag();
  int name_padding() const;
  base::Result<Command*> find(std::vector<std::string>& args);
  base::Result<std::vector<std::string>> parse_flags(const std::vector<std::string>& args);
  std::vector<std::string> strip_flags(const std::vector<std::string>& args);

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
