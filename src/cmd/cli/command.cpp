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

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string syntax_error(std::string_view fn, std::string_view s) {
  return std::string(fn) + ": parsing " + base::quote(s) + ": invalid syntax";
}
std::string range_error(std::string_view fn, std::string_view s) {
  return std::string(fn) + ": parsing " + base::quote(s) + ": value out of range";
}

// Integer text as option values take it: optional sign, 0x/0o/0b prefixes and
// a leading 0 for octal.
Status parse_int64(std::string_view s, int64_t& out) {
  constexpr std::string_view fn = "strconv.ParseInt";
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() >= 2 && v[0] == '0') {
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
  if (v.empty()) return base::fail(syntax_error(fn, s));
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
      return base::fail(syntax_error(fn, s));
    if (d >= base) return base::fail(syntax_error(fn, s));
    mag = mag * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (mag > (static_cast<unsigned __int128>(1) << 64)) mag = static_cast<unsigned __int128>(1) << 64;
  }
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (neg ? mag > kMax + 1 : mag > kMax) return base::fail(range_error(fn, s));
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
  return {};
}

Status parse_float64(std::string_view s, double& out) {
  constexpr std::string_view fn = "strconv.ParseFloat";
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return base::fail(syntax_error(fn, s));
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return base::fail(syntax_error(fn, s));
  if (errno == ERANGE && std::isinf(d)) return base::fail(range_error(fn, s));
  out = d;
  return {};
}

Status parse_bool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return base::fail(syntax_error("strconv.ParseBool", s));
}

std::string format_float(double v) {
  return fmt::format("{}", v);
}

// The name shown after an option in help: a `quoted` word of the usage text,
// or one derived from the type.
std::pair<std::string, std::string> unquote_usage(const Flag& f) {
  std::string usage = f.usage;
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  std::string name = f.type;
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

std::string flag_usages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;  // left part, usage part
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string line = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    auto [varname, usage] = unquote_usage(*f);
    if (!varname.empty()) line += " " + varname;
    maxlen = std::max(maxlen, line.size() + 1);
    if (!f->zero_default) {
      if (f->type == "string")
        usage += " (default " + base::quote(f->default_text) + ")";
      else
        usage += " (default " + f->default_text + ")";
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    std::string indent = "\n" + std::string(maxlen + 2, ' ');
    std::string wrapped;
    for (char c : usage) {
      if (c == '\n')
        wrapped += indent;
      else
        wrapped.push_back(c);
    }
    out += left + " " + std::string(maxlen - left.size(), ' ') + " " + wrapped + "\n";
  }
  return out;
}

bool by_name(const Flag* a, const Flag* b) {
  return a->name < b->name;
}

// Go's %#q for a list of words: [`a` `b`].
std::string backquoted_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += " ";
    const std::string& w = words[i];
    bool plain =
        w.find('`') == std::string::npos && base::is_valid_utf8(w) &&
        std::none_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    out += plain ? "`" + w + "`" : base::quote(w);
  }
  return out + "]";
}

}  // namespace

ArgsCheck exact_args(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n)
      return base::fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

ArgsCheck no_args() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty())
      return base::fail("unknown command " + base::quote(args[0]) + " for " + base::quote(cmd.command_path()));
    return {};
  };
}

std::string Command::name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::command_path() const {
  return parent_ ? parent_->command_path() + " " + name() : name();
}

Command& Command::root() {
  return parent_ ? parent_->root() : *this;
}

Command& Command::add(std::unique_ptr<Command> sub) {
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return *subs_.back();
}

std::vector<Command*> Command::sorted_commands() const {
  std::vector<Command*> out;
  for (const auto& s : subs_) out.push_back(s.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->order < b->order; });
  return out;
}

Command* Command::find_child(std::string_view n) const {
  for (const auto& s : subs_)
    if (s->name() == n) return s.get();
  return nullptr;
}

Flag& Command::push_flag(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& Command::add_flag(std::string* target, std::string n, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "string";
  f->default_text = def;
  f->zero_default = def.empty();
  *target = std::move(def);
  f->set = [target](std::string_view v) -> Status {
    *target = std::string(v);
    return {};
  };
  return push_flag(std::move(f));
}

Flag& Command::add_flag(int64_t* target, std::string n, int64_t def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "int64";
  f->default_text = std::to_string(def);
  f->zero_default = def == 0;
  *target = def;
  f->set = [target](std::string_view v) -> Status {
    int64_t x = 0;
    if (auto st = parse_int64(v, x); !st) return st;
    *target = x;
    return {};
  };
  return push_flag(std::move(f));
}

Flag& Command::AddIntFlag(int64_t* target, std::string n, int64_t def, std::string usage) {
  Flag& f = add_flag(target, std::move(n), def, std::move(usage));
  f.type = "int";
  return f;
}

Flag& Command::add_flag(int* target, std::string n, int def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "int";
  f->default_text = std::to_string(def);
  f->zero_default = def == 0;
  *target = def;
  f->set = [target](std::string_view v) -> Status {
    int64_t x = 0;
    if (auto st = parse_int64(v, x); !st) return st;
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
      return base::fail(range_error("strconv.ParseInt", v));
    *target = static_cast<int>(x);
    return {};
  };
  return push_flag(std::move(f));
}

Flag& Command::add_flag(double* target, std::string n, double def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "float64";
  f->default_text = format_float(def);
  f->zero_default = def == 0;
  *target = def;
  f->set = [target](std::string_view v) -> Status {
    double x = 0;
    if (auto st = parse_float64(v, x); !st) return st;
    *target = x;
    return {};
  };
  return push_flag(std::move(f));
}

Flag& Command::add_flag(bool* target, std::string n, bool def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "bool";
  f->default_text = def ? "true" : "false";
  f->zero_default = !def;
  *target = def;
  f->set = [target](std::string_view v) -> Status {
    bool x = false;
    if (auto st = parse_bool(v, x); !st) return st;
    *target = x;
    return {};
  };
  return push_flag(std::move(f));
}

Flag& Command::add_flag(base::Duration* target, std::string n, base::Duration def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "duration";
  f->default_text = base::format_duration(def);
  f->zero_default = def == base::Duration::zero();
  *target = def;
  f->set = [target](std::string_view v) -> Status {
    auto d = base::parse_duration(v);
    if (!d) return base::fail(d.error().text());
    *target = *d;
    return {};
  };
  return push_flag(std::move(f));
}

Flag& Command::add_flag(std::vector<std::string>* target, std::string n, std::vector<std::string> def,
                        std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(n);
  f->usage = std::move(usage);
  f->type = "stringSlice";
  std::string shown = "[";
  for (size_t i = 0; i < def.size(); ++i) shown += (i ? "," : "") + def[i];
  f->default_text = shown + "]";
  f->zero_default = def.empty();
  *target = std::move(def);
  auto fresh = std::make_shared<bool>(true);  // the first value given replaces the default
  f->set = [target, fresh](std::string_view v) -> Status {
    if (*fresh) {
      target->clear();
      *fresh = false;
    }
    if (v.empty()) return {};
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      target->emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  };
  return push_flag(std::move(f));
}

void Command::ensure_help_flag() {
  if (!help_flag_) {
    help_flag_ = true;
    Flag& h = add_flag(&help_value_, "help", false, "help for " + name());
    if (!lookup_short('h')) h.shorthand = 'h';
  }
  for (auto& s : subs_) s->ensure_help_flag();
}

std::vector<const Flag*> Command::local_flags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), by_name);
  return out;
}

std::vector<const Flag*> Command::inherited_flags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (!f->persistent) continue;
      bool shadowed = std::any_of(flags_.begin(), flags_.end(), [&](const auto& o) { return o->name == f->name; }) ||
                      std::any_of(out.begin(), out.end(), [&](const Flag* o) { return o->name == f->name; });
      if (!shadowed) out.push_back(f.get());
    }
  }
  std::sort(out.begin(), out.end(), by_name);
  return out;
}

Flag* Command::lookup(std::string_view n) {
  for (auto& f : flags_)
    if (f->name == n) return f.get();
  for (Command* p = parent_; p; p = p->parent_)
    for (auto& f : p->flags_)
      if (f->persistent && f->name == n) return f.get();
  return nullptr;
}

Flag* Command::lookup_short(char c) {
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  for (Command* p = parent_; p; p = p->parent_)
    for (auto& f : p->flags_)
      if (f->persistent && f->shorthand == c) return f.get();
  return nullptr;
}

bool Command::flag_changed(std::string_view n) {
  Flag* f = lookup(n);
  return f && f->changed;
}

int Command::name_padding() const {
  size_t len = 11;
  if (parent_)
    for (const auto& s : parent_->subs_) len = std::max(len, s->name().size());
  return static_cast<int>(len);
}

namespace {

bool is_help_cmd(const Command* c) {
  return c->parent() && c->name() == "help" && !c->parent()->parent();
}

bool available(const Command* c) {
  if (c->hidden || is_help_cmd(c)) return false;
  if (c->runnable()) return true;
  return std::any_of(c->commands().begin(), c->commands().end(), [](const auto& s) { return available(s.get()); });
}

bool has_available_subs(const Command* c) {
  return std::any_of(c->commands().begin(), c->commands().end(), [](const auto& s) { return available(s.get()); });
}

}  // namespace

std::string Command::usage_text() {
  std::string s = "Usage:";
  if (runnable()) {
    std::string line = parent_ ? parent_->command_path() + " " + use : use;
    bool any_flags = std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; }) ||
                     !inherited_flags().empty();
    if (any_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "\n  " + line;
  }
  bool subs = has_available_subs(this);
  if (subs) s += "\n  " + command_path() + " [command]";
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    s += "\n\nAvailable Commands:";
    for (Command* c : sorted_commands()) {
      if (!(available(c) || c->name() == "help")) continue;
      s += fmt::format("\n  {:<{}} {}", c->name(), c->name_padding(), c->short_help);
    }
  }
  auto local = local_flags();
  if (std::any_of(local.begin(), local.end(), [](const Flag* f) { return !f->hidden; }))
    s += "\n\nFlags:\n" + rtrim(flag_usages(local));
  auto inh = inherited_flags();
  if (std::any_of(inh.begin(), inh.end(), [](const Flag* f) { return !f->hidden; }))
    s += "\n\nGlobal Flags:\n" + rtrim(flag_usages(inh));
  if (subs) s += "\n\nUse \"" + command_path() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::help_text() {
  root().ensure_defaults();
  std::string s;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) s += rtrim(text) + "\n\n";
  if (runnable() || !subs_.empty()) s += usage_text();
  return s;
}

std::string Command::version_text() const {
  return name() + " version " + version + "\n";
}

std::ostream& Command::out() {
  Command& r = root();
  return r.out_ ? *r.out_ : std::cout;
}

std::ostream& Command::err() {
  Command& r = root();
  return r.err_ ? *r.err_ : std::cerr;
}

void Command::ensure_defaults() {
  if (defaults_done_) return;
  defaults_done_ = true;
  if (!version.empty() && !lookup("version")) {
    Flag& v = add_flag(&version_value_, "version", false, "version for " + name());
    if (!lookup_short('v')) v.shorthand = 'v';
  }
  if (!find_child("help")) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->long_help = "Help provides help for any command in the application.\nSimply type " + name() +
                      " help [path to command] for full details.";
    help->order = std::numeric_limits<int>::max() - 1;
    help->run = [](Command& self, const std::vector<std::string>& args) -> Status {
      Command& r = self.root();
      std::vector<std::string> rest = args;
      auto target = r.find(rest);
      if (!target) {
        self.err() << "Unknown help topic " << backquoted_list(args) << "\n";
        self.err() << r.usage_text();
        return {};
      }
      self.out() << (*target)->help_text();
      return {};
    };
    add(std::move(help));
  }
  if (!find_child("completion")) {
    auto comp = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    comp->long_help = "Generate the autocompletion script for " + name() +
                      " for the specified shell.\nSee each sub-command's help for details on how to use the "
                      "generated script.\n";
    comp->order = std::numeric_limits<int>::max();
    comp->args = no_args();
    const std::string prog = name();
    struct Shell {
      const char* name;
      std::string how;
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
      std::string shell = sh.name;
      auto c = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
      c->long_help = "Generate the autocompletion script for the " + shell + " shell.\n\n" + sh.how;
      c->args = no_args();
      c->run = [shell](Command& self, const std::vector<std::string>&) -> Status {
        self.out() << self.root().completion_script(shell);
        return {};
      };
      comp->add(std::move(c));
    }
    add(std::move(comp));
  }
  ensure_help_flag();
}

std::vector<std::string> Command::strip_flags(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    if (s.starts_with("--") && !has_eq) {
      Flag* f = lookup(std::string_view(s).substr(2));
      if (!(f && f->is_bool())) ++i;  // its value follows
    } else if (s.size() == 2 && s[0] == '-' && !has_eq) {
      Flag* f = lookup_short(s[1]);
      if (!(f && f->is_bool())) ++i;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// Walks down the tree along the first non-option word at each level and
// removes the command names from args.
base::Result<Command*> Command::find(std::vector<std::string>& args) {
  Command* c = this;
  for (;;) {
    auto words = c->strip_flags(args);
    if (words.empty()) break;
    Command* next = c->find_child(words[0]);
    if (!next) break;
    // Remove the first occurrence of the name that is not an option's value.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      bool has_eq = s.find('=') != std::string::npos;
      if (s.starts_with("--") && !has_eq) {
        Flag* f = c->lookup(std::string_view(s).substr(2));
        if (!(f && f->is_bool())) ++i;
        continue;
      }
      if (s.size() == 2 && s[0] == '-' && !has_eq) {
        Flag* f = c->lookup_short(s[1]);
        if (!(f && f->is_bool())) ++i;
        continue;
      }
      if (s == words[0]) {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    c = next;
  }
  if (!c->args && !c->subs_.empty() && !c->parent_) {
    auto words = c->strip_flags(args);
    if (!words.empty())
      return base::fail("unknown command " + base::quote(words[0]) + " for " + base::quote(c->command_path()));
  }
  return c;
}

base::Result<std::vector<std::string>> Command::parse_flags(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto set = [](Flag* f, std::string_view value) -> Status {
    if (auto st = f->set(value); !st) {
      std::string fname = f->shorthand ? fmt::format("-{}, --{}", f->shorthand, f->name) : "--" + f->name;
      return base::fail("invalid argument " + base::quote(value) + " for " + base::quote(fname) +
                        " flag: " + st.error().text());
    }
    f->changed = true;
    return {};
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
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
      if (body[0] == '-' || body[0] == '=') return base::fail("bad flag syntax: " + s);
      std::string_view fname = body;
      std::optional<std::string_view> value;
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        fname = body.substr(0, eq);
        value = body.substr(eq + 1);
      }
      Flag* f = lookup(fname);
      if (!f) return base::fail("unknown flag: --" + std::string(fname));
      if (value) {
        if (auto st = set(f, *value); !st) return std::unexpected(st.error());
      } else if (f->is_bool()) {
        if (auto st = set(f, "true"); !st) return std::unexpected(st.error());
      } else if (i < args.size()) {
        if (auto st = set(f, args[i++]); !st) return std::unexpected(st.error());
      } else {
        return base::fail("flag needs an argument: " + s);
      }
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = lookup_short(c);
      if (!f) return base::fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
      std::string_view value;
      std::string_view rest;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
      } else if (f->is_bool()) {
        value = "true";
        rest = shorts.substr(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return base::fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
      }
      if (auto st = set(f, value); !st) return std::unexpected(st.error());
      shorts = rest;
    }
  }
  return positional;
}

Status Command::execute(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Command& r = root();
  r.out_ = &out;
  r.err_ = &err;
  r.ensure_defaults();
  std::vector<std::string> args = argv;
  auto found = r.find(args);
  if (!found) return std::unexpected(found.error());
  Command* cmd = *found;
  auto positional = cmd->parse_flags(args);
  if (!positional) return std::unexpected(positional.error());
  if (cmd->help_value_) {
    out << cmd->help_text();
    return {};
  }
  if (!cmd->parent_ && cmd->version_value_) {
    out << cmd->version_text();
    return {};
  }
  if (!cmd->runnable()) {
    out << cmd->help_text();
    return {};
  }
  if (cmd->args) {
    if (auto st = cmd->args(*cmd, *positional); !st) return st;
  }
  return cmd->run(*cmd, *positional);
}

}  // namespace quorvane::cli
