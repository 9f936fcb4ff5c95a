/*
 * Reads whole files into strings, with errors that name the operation, the path and the
 * lower-cased system reason. Each reader opens the path into a UniqueFd, so the descriptor is
 * closed on every return, and hands it to ReadAll, which loops over read until end of file.
 * ReadRegularFile first checks with fstat that the path is a regular file no larger than max, then
 * passes max on again.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace quorvane::base {

namespace {

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

// Reads fd to its end; more than max bytes (when given) is refused.
Result<std::string> ReadAll(const UniqueFd& fd, const std::string& path, std::optional<size_t> max,
                            size_t reserve = 0) {
  std::string data;
  data.reserve(reserve);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + ErrnoText(errno));
    }
    // The cap is checked before appending, so data never exceeds max: with max 10 and 8 bytes
    // held, a read of 4 fails.
    if (max && data.size() + static_cast<size_t>(n) > *max) {
      return Fail(fmt::format("file is larger than {} bytes", *max));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only a capital followed by a non-capital, or by nothing, is lowered: "No such file" becomes
  // "no such file".
  if (!s.empty() && IsUpper(s[0]) && (s.size() < 2 || !IsUpper(s[1]))) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  return ReadAll(fd, path, std::nullopt);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max) return Fail(fmt::format("file is larger than {} bytes", max));
  // The size fstat gave is only a reserve hint; passing max again refuses a file that grew after
  // the check.
  return ReadAll(fd, path, max, static_cast<size_t>(st.st_size));
}

}  // namespace quorvane::base
