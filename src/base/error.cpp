#include "base/error.hpp"

#include <cctype>

namespace quorvane::base {

Error Wrap(const Error& cause, std::string_view prefix) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  e.kind_ = cause.kind_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

namespace {

bool IeqPrefix(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // scheme://user:pass@host -> scheme://xxxxx@host
    if (text.compare(i, 3, "://") == 0) {
      out.append("://");
      i += 3;
      size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '/' &&
             text[end] != '@' && text[end] != '"' && text[end] != '\'')
        ++end;
      if (end < text.size() && text[end] == '@') {
        out.append("xxxxx@");
        i = end + 1;
      }
      continue;
    }
    // password=value (libpq keyword form), password: value
    if (IeqPrefix(text, i, "password") && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      size_t j = i + 8;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && (text[j] == '=' || text[j] == ':')) {
        out.append(text.substr(i, j + 1 - i));
        ++j;
        while (j < text.size() && text[j] == ' ') out.push_back(text[j++]);
        if (j < text.size() && (text[j] == '\'' || text[j] == '"')) {
          char q = text[j++];
          while (j < text.size() && text[j] != q) {
            if (text[j] == '\\' && j + 1 < text.size()) ++j;
            ++j;
          }
          if (j < text.size()) ++j;
        } else {
          while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '&' &&
                 text[j] != ';')
            ++j;
        }
        out.append("xxxxx");
        i = j;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace quorvane::base
