#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "cmd/registry.hpp"

namespace {

// The error goes out as one line whatever a cause may hold, and without the
// credentials a library may have put into it (a connection string's password).
std::string OneLine(std::string_view text) {
  std::string s = quorvane::base::RedactSecrets(text);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, for every sub-command.
  quorvane::base::IgnoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  try {
    quorvane::cmd::Globals globals;
    auto root = quorvane::cmd::NewRootCmd(globals);
    auto st = root->Execute(args, std::cout, std::cerr);
    std::cout.flush();
    if (st) return 0;
    error = st.error().Text();
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::cerr << "quorvane: " << OneLine(error) << '\n';
  return 1;
}
