#pragma once
// Reading whole files, with the system's error texts in the lower-case form
// every message of ours uses ("open /etc/x.yaml: no such file or directory").

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace quorvane::base {

// strerror(err) with its first letter lower-cased, unless the second is upper
// case too: a leading acronym ("I/O error") is kept as it is.
std::string ErrnoText(int err);

// The whole content of the file at path. Errors: "open <path>: <reason>",
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// ReadFile for a regular file of at most max bytes; anything else (a device,
// a pipe, a directory, a larger file) is refused before it is read, and a
// file that grows past max while it is read is refused too. Further errors:
// "stat <path>: <reason>", "not a regular file", "file is larger than <max> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t max);

}  // namespace quorvane::base
