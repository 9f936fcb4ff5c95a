#pragma once
// The files of the templates and assets folders, compiled into the
// executable at build time.

#include <span>
#include <string_view>

namespace quorvane::web {

struct EmbeddedFile {
  std::string_view Name;  // relative to src/web, e.g. "assets/app.css"
  std::string_view Data;
};

// Every embedded file, sorted by name.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace quorvane::web
