/*
 * Runs a tree of commands: Execute points the root at the output streams, has EnsureDefaults add a
 * version flag, help and completion subcommands and a help flag on every command, then Find walks
 * down the tree by the non-option words and ParseFlags fills the chosen command's flags. Each flag
 * holds a Set closure that writes straight into the variable given at registration, and that
 * variable already holds the default from the moment the flag is added. Flags marked Persistent on
 * an ancestor are visible through Lookup and LookupShort, which is how one option is shared by a
 * whole subtree. Help output is built from the same tree: UsageText lists available subcommands
 * and local and inherited flags in aligned columns.
 */
#include "cmd/cli/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::cli {

using base::Status;

namespace {

// Trims trailing whitespace so sections can be joined with a fixed number of blank lines.
std::string Rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// The option's name and value are already in the error around these texts.
// what names the expected value: "an integer", "a number", "a boolean".
std::string SyntaxError(std::string_view what) {
  return "not " + std::string(what);
}
std::string RangeError() {
  return "out of range";
}

// Integer text as option values take it: optional sign, 0x/0o/0b prefixes and
// a leading 0 for octal.
Status ParseInt64(std::string_view s, int64_t& out) {
  // Accepted forms: "42", "-0x1F", "0b101", "0o17", and "017", which is octal 15; a bare "0" has
  // size 1 and stays decimal.
  constexpr std::string_view what = "an integer";
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() >= 2 && v[0] == '0') {
    // OR-ing 0x20 lowercases a letter, so "0X" and "0B" are taken as well.
    char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x')
      base = 16, v.remove_prefix(2);
    else if (p == 'o')
      base = 8, v.remove_prefix(2);
    else if (p == 'b')
      base = 2, v.remove_prefix(2);
    else
      base = 8, v.remove_prefix(1);
  }
  // A bare prefix such as "0x" or "-" leaves nothing to read and is a syntax error.
  if (v.empty()) return base::Fail(SyntaxError(what));
  unsigned __int128 mag = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return base::Fail(SyntaxError(what));
    // Letters give 10 to 35, so "0b12" or "019" fail here because the digit is not below the base.
    if (d >= base) return base::Fail(SyntaxError(what));
    mag = mag * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Clamping at 2^64 keeps the 128-bit sum from wrapping on long inputs; anything that large is
    // out of range for either sign anyway.
    if (mag > (static_cast<unsigned __int128>(1) << 64)) mag = static_cast<unsigned __int128>(1) << 64;
  }
  constexpr auto Max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  // A negative value may reach Max+1: "-9223372036854775808" is accepted, while
  // "9223372036854775808" gives "out of range".
  if (neg ? mag > Max + 1 : mag > Max) return base::Fail(RangeError());
  // Negation happens in signed 128 bits so that Max+1 becomes INT64_MIN without overflowing before
  // the narrowing cast.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
  return {};
}

Status ParseFloat64(std::string_view s, double& out) {
  constexpr std::string_view what = "a number";
  // strtod would skip leading blanks, so " 1.5" is refused here to keep the whole text strict.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return base::Fail(SyntaxError(what));
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  // Trailing text such as "1.5x" leaves end short of the string's end and is a syntax error.
  if (end != text.c_str() + text.size()) return base::Fail(SyntaxError(what));
  // Only overflow to infinity is an error; an underflowing value like "1e-400" is stored as strtod
  // returned it.
  if (errno == ERANGE && std::isinf(d)) return base::Fail(RangeError());
  out = d;
  return {};
}

Status ParseBool(std::string_view s, bool& out) {
  // Only these exact spellings count: "yes" or "TrUe" is refused.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return base::Fail(SyntaxError("a boolean (true or false)"));
}

std::string FormatFloat(double v) {
  // Shortest round-trip text, so a default of 1.0 shows as "1" and 0.25 as "0.25".
  return fmt::format("{}", v);
}

// The name shown after an option in help: a `quoted` word of the usage text,
// or one derived from the type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  std::string usage = f.Usage;
  // "read `file` from disk" yields the name "file" and the usage "read file from disk".
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  // Without a quoted word the type names the value; bool gets none, so help shows "--verbose" with
  // no placeholder.
  std::string name = f.Type;
  if (name == "bool")
    name.clear();
  else if (name == "float64")
    name = "float";
  else if (name == "int64")
    name = "int";
  else if (name == "stringSlice")
    name = "strings";
  return {name, usage};
}

std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;  // left part, usage part
  // maxlen is the widest left column plus one; every usage then starts two columns after it.
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->Hidden) continue;
    // Flags without a shorthand are indented to line up with "  -h, --help": "      --name".
    std::string line = f->Shorthand ? fmt::format("  -{}, --{}", f->Shorthand, f->Name) : "      --" + f->Name;
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    maxlen = std::max(maxlen, line.size() + 1);
    // A zero default (empty, 0, false, zero duration, empty list) adds no "(default ...)" note;
    // only string defaults are quoted.
    if (!f->ZeroDefault) {
      if (f->Type == "string")
        usage += " (default " + base::Quote(f->DefaultText) + ")";
      else
        usage += " (default " + f->DefaultText + ")";
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // A newline inside a usage is continued at the usage column so wrapped lines stay aligned.
    std::string indent = "\n" + std::string(maxlen + 2, ' ');
    std::string wrapped;
    for (char c : usage) {
      if (c == '\n')
        wrapped += indent;
      else
        wrapped.push_back(c);
    }
    out += left;
    // Example: left "  -h, --help" is 12 wide, so with maxlen 13 it gets 3 spaces and the usage
    // starts at column 15.
    out.append(maxlen - left.size() + 2, ' ');
    out += wrapped;
    out += '\n';
  }
  return out;
}

bool ByName(const Flag* a, const Flag* b) {
  return a->Name < b->Name;
}

// A list of words in brackets, each in back quotes unless it holds a back
// quote or a character that does not print (then in double quotes): [`a` `b`].
std::string BackquotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += " ";
    const std::string& w = words[i];
    // A word qualifies for back quotes only if it has no back quote, is valid UTF-8 and has no
    // control byte; for example [`foo` `bar`].
    bool plain =
        w.find('`') == std::string::npos && base::IsValidUtf8(w) &&
        std::none_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    out += plain ? "`" + w + "`" : base::Quote(w);
  }
  return out + "]";
}

}  // namespace

ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    // The count is compared as int; "classify" with two files fails with "accepts 1 arg(s),
    // received 2".
    if (static_cast<int>(args.size()) != n)
      return base::Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

ArgsCheck NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    // The error names only the first extra word.
    if (!args.empty())
      return base::Fail("unknown command " + base::Quote(args[0]) + " for " + base::Quote(cmd.CommandPath()));
    return {};
  };
}

std::string Command::Name() const {
  auto sp = Use.find(' ');
  // The name is the first word of Use: "help [command]" gives "help".
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

std::string Command::CommandPath() const {
  // Builds "root sub leaf" by recursing up through parents.
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  return parent_ ? parent_->Root() : *this;
}

Command& Command::Add(std::unique_ptr<Command> sub) {
  // Setting parent_ is what makes Root, CommandPath, inherited flags and Lookup see the ancestors;
  // the tree owns the child from here on.
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return *subs_.back();
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  out.reserve(subs_.size());
  for (const auto& s : subs_) out.push_back(s.get());
  // stable_sort keeps insertion order among equal Order values; help and completion take the two
  // largest values and so sort last.
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Order < b->Order; });
  return out;
}

Command* Command::FindChild(std::string_view n) const {
  // Linear search by Name; the first child with that name wins.
  for (const auto& s : subs_)
    if (s->Name() == n) return s.get();
  return nullptr;
}

Flag& Command::PushFlag(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& Command::AddFlag(std::string* target, std::string n, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "string";
  // ZeroDefault drives whether help prints the default, so an empty string default prints none.
  f->DefaultText = def;
  f->ZeroDefault = def.empty();
  *target = std::move(def);
  // The closure keeps the raw target pointer, so the variable must outlive every ParseFlags call
  // on this command.
  f->Set = [target](std::string_view v) -> Status {
    *target = std::string(v);
    return {};
  };
  return PushFlag(std::move(f));
}

Flag& Command::AddFlag(int64_t* target, std::string n, int64_t def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "int64";
  f->DefaultText = std::to_string(def);
  f->ZeroDefault = def == 0;
  *target = def;
  f->Set = [target](std::string_view v) -> Status {
    int64_t x = 0;
    if (auto st = ParseInt64(v, x); !st) return st;
    *target = x;
    return {};
  };
  return PushFlag(std::move(f));
}

Flag& Command::AddIntFlag(int64_t* target, std::string n, int64_t def, std::string usage) {
  Flag& f = AddFlag(target, std::move(n), def, std::move(usage));
  // Same parsing as the int64 overload; only the type word, and so the help placeholder "int",
  // changes.
  f.Type = "int";
  return f;
}

Flag& Command::AddFlag(int* target, std::string n, int def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "int";
  f->DefaultText = std::to_string(def);
  f->ZeroDefault = def == 0;
  *target = def;
  f->Set = [target](std::string_view v) -> Status {
    int64_t x = 0;
    if (auto st = ParseInt64(v, x); !st) return st;
    // Parsing goes through 64 bits first, so "3000000000" is a range error rather than a wrapped
    // value.
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) return base::Fail(RangeError());
    *target = static_cast<int>(x);
    return {};
  };
  return PushFlag(std::move(f));
}

Flag& Command::AddFlag(double* target, std::string n, double def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "float64";
  f->DefaultText = FormatFloat(def);
  f->ZeroDefault = def == 0;
  *target = def;
  f->Set = [target](std::string_view v) -> Status {
    double x = 0;
    if (auto st = ParseFloat64(v, x); !st) return st;
    *target = x;
    return {};
  };
  return PushFlag(std::move(f));
}

Flag& Command::AddFlag(bool* target, std::string n, bool def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "bool";
  f->DefaultText = def ? "true" : "false";
  f->ZeroDefault = !def;
  *target = def;
  f->Set = [target](std::string_view v) -> Status {
    bool x = false;
    if (auto st = ParseBool(v, x); !st) return st;
    *target = x;
    return {};
  };
  return PushFlag(std::move(f));
}

Flag& Command::AddFlag(base::Duration* target, std::string n, base::Duration def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "duration";
  f->DefaultText = base::FormatDuration(def);
  f->ZeroDefault = def == base::Duration::zero();
  *target = def;
  f->Set = [target](std::string_view v) -> Status {
    auto d = base::ParseDuration(v);
    // The duration parser's own message becomes the reason in the "invalid argument" error.
    if (!d) return base::Fail(d.error().Text());
    *target = *d;
    return {};
  };
  return PushFlag(std::move(f));
}

Flag& Command::AddFlag(std::vector<std::string>* target, std::string n, std::vector<std::string> def,
                       std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(n);
  f->Usage = std::move(usage);
  f->Type = "stringSlice";
  std::string shown = "[";
  // A default of {"a","b"} is shown as "[a,b]".
  for (size_t i = 0; i < def.size(); ++i) shown += (i ? "," : "") + def[i];
  f->DefaultText = shown + "]";
  f->ZeroDefault = def.empty();
  *target = std::move(def);
  // The flag lives in a shared_ptr so all copies of the closure see the same state: default {"x"}
  // with "--tag a,b --tag c" ends as {"a","b","c"}.
  auto fresh = std::make_shared<bool>(true);  // the first value given replaces the default
  f->Set = [target, fresh](std::string_view v) -> Status {
    if (*fresh) {
      target->clear();
      *fresh = false;
    }
    // An empty value still clears the default on first use but adds no element.
    if (v.empty()) return {};
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      // Split on every comma, so "a,,b" gives "a", "" and "b", and a trailing comma adds an empty
      // element.
      target->emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  };
  return PushFlag(std::move(f));
}

void Command::EnsureHelpFlag() {
  // help_flag_ makes this idempotent per command; -h is taken only if no own or inherited flag
  // already uses it.
  if (!help_flag_) {
    help_flag_ = true;
    Flag& h = AddFlag(&help_value_, "help", false, "help for " + Name());
    if (!LookupShort('h')) h.Shorthand = 'h';
  }
  // Recursion reaches every subcommand present now, which is why EnsureDefaults calls this after
  // adding help and completion.
  for (auto& s : subs_) s->EnsureHelpFlag();
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  // Only this command's own flags, sorted by name for help output.
  std::sort(out.begin(), out.end(), ByName);
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Ancestors are walked nearest first, so a closer persistent flag hides a farther one of the
  // same name, and a local flag hides both.
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (!f->Persistent) continue;
      bool shadowed = std::any_of(flags_.begin(), flags_.end(), [&](const auto& o) { return o->Name == f->Name; }) ||
                      std::any_of(out.begin(), out.end(), [&](const Flag* o) { return o->Name == f->Name; });
      if (!shadowed) out.push_back(f.get());
    }
  }
  std::sort(out.begin(), out.end(), ByName);
  return out;
}

Flag* Command::Lookup(std::string_view n) {
  // Own flags come first, then persistent flags of ancestors, nearest first; non-persistent
  // ancestor flags are never found.
  for (auto& f : flags_)
    if (f->Name == n) return f.get();
  for (Command* p = parent_; p; p = p->parent_)
    for (auto& f : p->flags_)
      if (f->Persistent && f->Name == n) return f.get();
  return nullptr;
}

Flag* Command::LookupShort(char c) {
  for (auto& f : flags_)
    if (f->Shorthand == c) return f.get();
  for (Command* p = parent_; p; p = p->parent_)
    for (auto& f : p->flags_)
      if (f->Persistent && f->Shorthand == c) return f.get();
  return nullptr;
}

bool Command::FlagChanged(std::string_view n) {
  Flag* f = Lookup(n);
  // True only after ParseFlags has set the flag successfully; a default never counts.
  return f && f->Changed;
}

int Command::NamePadding() const {
  // Pads command names to at least 11 columns or the longest sibling name so the Available
  // Commands list lines up.
  size_t len = 11;
  if (parent_)
    for (const auto& s : parent_->subs_) len = std::max(len, s->Name().size());
  return static_cast<int>(len);
}

namespace {

bool IsHelpCmd(const Command* c) {
  // Only the help command placed directly under the root matches.
  return c->Parent() && c->Name() == "help" && !c->Parent()->Parent();
}

bool Available(const Command* c) {
  // Hidden commands and the root's help are left out; otherwise a command counts if it runs or has
  // an available descendant.
  if (c->Hidden || IsHelpCmd(c)) return false;
  if (c->Runnable()) return true;
  return std::any_of(c->Commands().begin(), c->Commands().end(), [](const auto& s) { return Available(s.get()); });
}

bool HasAvailableSubs(const Command* c) {
  return std::any_of(c->Commands().begin(), c->Commands().end(), [](const auto& s) { return Available(s.get()); });
}

}  // namespace

std::string Command::UsageText() {
  std::string s = "Usage:";
  if (Runnable()) {
    std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
    bool any_flags = std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->Hidden; }) ||
                     !InheritedFlags().empty();
    // "[flags]" is appended once when any visible local flag or any inherited flag exists, unless
    // Use already mentions it.
    if (any_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "\n  " + line;
  }
  bool subs = HasAvailableSubs(this);
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!Example.empty()) s += "\n\nExamples:\n" + Example;
  if (subs) {
    s += "\n\nAvailable Commands:";
    for (Command* c : SortedCommands()) {
      // help is not Available, so it is let in here by name to still appear in the list.
      if (!(Available(c) || c->Name() == "help")) continue;
      s += fmt::format("\n  {:<{}} {}", c->Name(), c->NamePadding(), c->ShortHelp);
    }
  }
  auto local = LocalFlags();
  if (std::any_of(local.begin(), local.end(), [](const Flag* f) { return !f->Hidden; }))
    s += "\n\nFlags:\n" + Rtrim(FlagUsages(local));
  auto inh = InheritedFlags();
  if (std::any_of(inh.begin(), inh.end(), [](const Flag* f) { return !f->Hidden; }))
    s += "\n\nGlobal Flags:\n" + Rtrim(FlagUsages(inh));
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpText() {
  // Defaults are added on demand so help shows the help, completion and version entries even when
  // called before Execute.
  Root().EnsureDefaults();
  std::string s;
  const std::string& text = LongHelp.empty() ? ShortHelp : LongHelp;
  if (!text.empty()) s += Rtrim(text) + "\n\n";
  if (Runnable() || !subs_.empty()) s += UsageText();
  return s;
}

std::string Command::VersionText() const {
  return Name() + " version " + Version + "\n";
}

std::ostream& Command::Out() {
  Command& r = Root();
  // Streams are stored only on the root; before Execute sets them, output goes to std::cout and
  // std::cerr.
  return r.out_ ? *r.out_ : std::cout;
}

std::ostream& Command::Err() {
  Command& r = Root();
  return r.err_ ? *r.err_ : std::cerr;
}

void Command::EnsureDefaults() {
  // Runs once per root, so repeated Execute or HelpText calls add nothing twice.
  if (defaults_done_) return;
  defaults_done_ = true;
  // A version flag is added only when Version is set and no flag of that name exists yet.
  if (!Version.empty() && !Lookup("version")) {
    Flag& v = AddFlag(&version_value_, "version", false, "version for " + Name());
    if (!LookupShort('v')) v.Shorthand = 'v';
  }
  if (!FindChild("help")) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->LongHelp = "Help provides help for any command in the application.\nSimply type " + Name() +
                     " help [path to command] for full details.";
    help->Order = std::numeric_limits<int>::max() - 1;
    help->Run = [](Command& self, const std::vector<std::string>& args) -> Status {
      Command& r = self.Root();
      std::vector<std::string> rest = args;
      // Find returns the deepest command matched, so "help classify extra" shows help for
      // classify; only an unmatched first word at the root fails.
      auto target = r.Find(rest);
      if (!target) {
        self.Err() << "Unknown help topic " << BackquotedList(args) << "\n";
        self.Err() << r.UsageText();
        // An unknown topic prints to Err with the root usage but still returns success.
        return {};
      }
      self.Out() << (*target)->HelpText();
      return {};
    };
    Add(std::move(help));
  }
  if (!FindChild("completion")) {
    auto comp = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    comp->LongHelp = "Generate the autocompletion script for " + Name() +
                     " for the specified shell.\nSee each sub-command's help for details on how to use the "
                     "generated script.\n";
    comp->Order = std::numeric_limits<int>::max();
    comp->Args = NoArgs();
    const std::string prog = Name();
    struct Shell {
      const char* Name;
      std::string How;
    } shells[] = {
        {"bash", "To load completions in your current shell session:\n\n\tsource <(" + prog +
                     " completion bash)\n\nTo load completions for every new session, execute once:\n\n\t" + prog +
                     " completion bash > /etc/bash_completion.d/" + prog + "\n"},
        {"zsh", "To load completions in your current shell session:\n\n\tsource <(" + prog +
                    " completion zsh)\n\nTo load completions for every new session, add that line to ~/.zshrc.\n"},
        {"fish", "To load completions in your current shell session:\n\n\t" + prog +
                     " completion fish | source\n\nTo load completions for every new session, execute once:\n\n\t" +
                     prog + " completion fish > ~/.config/fish/completions/" + prog + ".fish\n"},
        {"powershell",
         "To load completions in your current shell session:\n\n\t" + prog +
             " completion powershell | Out-String | Invoke-Expression\n\nTo load completions for every new "
             "session, add the output of the above command\nto your powershell profile.\n"},
    };
    for (auto& sh : shells) {
      std::string shell = sh.Name;
      auto c = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
      c->LongHelp = "Generate the autocompletion script for the " + shell + " shell.\n\n" + sh.How;
      c->Args = NoArgs();
      c->Run = [shell](Command& self, const std::vector<std::string>&) -> Status {
        // Each shell subcommand prints the root's completion script for its shell name.
        self.Out() << self.Root().CompletionScript(shell);
        return {};
      };
      comp->Add(std::move(c));
    }
    Add(std::move(comp));
  }
  // Last, so the help and completion commands just added also receive --help.
  EnsureHelpFlag();
}

std::vector<std::string> Command::StripFlags(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are never command names.
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    if (s.starts_with("--") && !has_eq) {
      Flag* f = Lookup(std::string_view(s).substr(2));
      // A flag not found, or not boolean, is assumed to take the next word as its value, so that
      // word is skipped.
      if (!(f && f->IsBool())) ++i;  // its value follows
    } else if (s.size() == 2 && s[0] == '-' && !has_eq) {
      Flag* f = LookupShort(s[1]);
      if (!(f && f->IsBool())) ++i;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// Walks down the tree along the first non-option word at each level and
// removes the command names from args.
base::Result<Command*> Command::Find(std::vector<std::string>& args) {
  Command* c = this;
  for (;;) {
    auto words = c->StripFlags(args);
    if (words.empty()) break;
    // Lookup runs from the current level, so flags defined only below it are not yet known and are
    // assumed to take a value.
    Command* next = c->FindChild(words[0]);
    if (!next) break;
    // Remove the first occurrence of the name that is not an option's value.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      bool has_eq = s.find('=') != std::string::npos;
      if (s.starts_with("--") && !has_eq) {
        Flag* f = c->Lookup(std::string_view(s).substr(2));
        if (!(f && f->IsBool())) ++i;
        continue;
      }
      if (s.size() == 2 && s[0] == '-' && !has_eq) {
        Flag* f = c->LookupShort(s[1]);
        if (!(f && f->IsBool())) ++i;
        continue;
      }
      if (s == words[0]) {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    c = next;
  }
  // Only a root with children and no Args check reports a stray word; deeper commands pass
  // leftover words on as positional arguments.
  if (!c->Args && !c->subs_.empty() && !c->parent_) {
    auto words = c->StripFlags(args);
    if (!words.empty())
      return base::Fail("unknown command " + base::Quote(words[0]) + " for " + base::Quote(c->CommandPath()));
  }
  return c;
}

base::Result<std::vector<std::string>> Command::ParseFlags(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  // Wraps a Set failure with both spellings of the flag; Changed is set only when the value is
  // accepted.
  auto set = [](Flag* f, std::string_view value) -> Status {
    if (auto st = f->Set(value); !st) {
      std::string fname = f->Shorthand ? fmt::format("-{}, --{}", f->Shorthand, f->Name) : "--" + f->Name;
      return base::Fail("invalid argument " + base::Quote(value) + " for " + base::Quote(fname) +
                        " flag: " + st.error().Text());
    }
    f->Changed = true;
    return {};
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // A lone "-" or any word not starting with a dash is positional, even between options.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--": the rest are arguments
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      // "---x" and "--=v" are refused as flag syntax rather than looked up.
      if (body[0] == '-' || body[0] == '=') return base::Fail("bad flag syntax: " + s);
      std::string_view fname = body;
      std::optional<std::string_view> value;
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        fname = body.substr(0, eq);
        value = body.substr(eq + 1);
      }
      Flag* f = Lookup(fname);
      if (!f) return base::Fail("unknown flag: --" + std::string(fname));
      if (value) {
        if (auto st = set(f, *value); !st) return std::unexpected(st.error());
      } else if (f->IsBool()) {
        if (auto st = set(f, "true"); !st) return std::unexpected(st.error());
      } else if (i < args.size()) {
        if (auto st = set(f, args[i++]); !st) return std::unexpected(st.error());
      } else {
        return base::Fail("flag needs an argument: " + s);
      }
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = LookupShort(c);
      if (!f) return base::Fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
      std::string_view value;
      std::string_view rest;
      // Short forms: "-n=5", boolean groups such as "-ab", an attached value as in "-n5", or the
      // next word for "-n 5".
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
      } else if (f->IsBool()) {
        value = "true";
        // After a boolean the rest of the group is read as more shorthand flags.
        rest = shorts.substr(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return base::Fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
      }
      if (auto st = set(f, value); !st) return std::unexpected(st.error());
      shorts = rest;
    }
  }
  return positional;
}

Status Command::Execute(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  // The streams go on the root because Out and Err on any command read them from there.
  Command& r = Root();
  r.out_ = &out;
  r.err_ = &err;
  r.EnsureDefaults();
  std::vector<std::string> args = argv;
  auto found = r.Find(args);
  if (!found) return std::unexpected(found.error());
  Command* cmd = *found;
  auto positional = cmd->ParseFlags(args);
  if (!positional) return std::unexpected(positional.error());
  // Precedence is help, then version (only on the root), then help for a command that does not
  // run; Args and Run are reached only after all three.
  if (cmd->help_value_) {
    out << cmd->HelpText();
    return {};
  }
  if (!cmd->parent_ && cmd->version_value_) {
    out << cmd->VersionText();
    return {};
  }
  if (!cmd->Runnable()) {
    out << cmd->HelpText();
    return {};
  }
  if (cmd->Args) {
    // The positional check runs before Run, so Run may rely on the count it enforces.
    if (auto st = cmd->Args(*cmd, *positional); !st) return st;
  }
  return cmd->Run(*cmd, *positional);
}

}  // namespace quorvane::cli
