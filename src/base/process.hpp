#pragma once
// Runs an external program with an argument vector (never through a shell),
// feeding it bytes on standard input while draining what it prints, so a
// program that writes before it has read everything cannot deadlock us.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::base {

// Writes to a closed socket or pipe fail with EPIPE instead of raising SIGPIPE,
// which would end the process: libraries that write with plain write()
// (OpenSSL, libldap) and programs that exit before reading their input make
// such writes. The process sets this once at start; programs it runs get the
// default back.
void IgnoreBrokenPipes();

// What became of a run, for a caller that must know whether the program may
// have taken its input even though it failed.
struct RunReport {
  bool Started = false;  // the program was started
  // It (or what it started) read its standard input to the end before it
  // ended; a program that had not cannot have taken all of it.
  bool ReadInput = false;
  bool Stopped = false;  // killed before it ended: the context ended, or it could not be waited for
};

// Runs path with args (argv[0] is path itself) and input on standard input,
// in its own process group. It is killed should this process end before it,
// however this process ends (SIGKILL included), so that nothing it was
// handed is acted on behind a caller that can no longer learn the outcome
// (the kernel drops that request when it runs a set-user-ID or set-group-ID
// program).
// Of this process's environment it sees only PATH
// (a standard one when unset), TZ, LANG and the mail system's variables
// MAIL_CONFIG, MAIL_DEBUG, MAIL_VERBOSE and MAIL_LOGTAG.
// Errors: "start <path>: <reason>" when it cannot be started; "exit status N"
// or "signal: <name>" when it did not end with 0, followed by ": " and the
// last line it printed, when it printed one; the context's error when the
// context ended first, in which case the program's group is killed and reaped.
// `report`, when given, is filled in whatever the outcome.
Status RunProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                  std::string_view input, RunReport* report = nullptr);

}  // namespace quorvane::base
