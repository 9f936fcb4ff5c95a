#include "config/config.hpp"

#include <cstdlib>
#include <string>

#include "base/file.hpp"

namespace quorvane::config {

Config Defaults() {
  return Config{};
}

namespace {

bool IsSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-': return true;
    default: return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the name after a "$". Returns the name and how many bytes after the
// "$" it used; an empty name with a width above zero means bad syntax whose
// bytes are dropped, an empty name with width zero leaves the "$" as it is.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed
  }
  if (IsSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string EnvValue(std::string_view name) {
  if (name == "$") return "$";
  // A name with a NUL byte or "=" cannot be in the environment; getenv would
  // match "A=B" against the variable A holding "B=...".
  if (name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos) return {};
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;  // start of the text not yet copied
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, w] = ShellName(s.substr(j + 1));
    if (name.empty() && w > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out.append(EnvValue(name));
    }
    j += w;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

base::Result<Config> Load(std::string_view path_view) {
  Config cfg = Defaults();
  if (path_view.empty()) return cfg;
  std::string path(path_view);
  auto data = base::ReadFile(path);
  if (!data) return base::FailWrap(data.error(), "config: read " + path);
  std::string text = ExpandEnv(*data);
  if (auto st = DecodeYaml(text, cfg); !st) return base::FailWrap(st.error(), "config: parse " + path);
  return cfg;
}

}  // namespace quorvane::config
