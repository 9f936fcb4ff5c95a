/*
 * Small file helpers: whole-file and KEY=VALUE readers that give empty results for unreadable
 * files, and a Scratch directory living for its object's scope.
 */
#include "support/files.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> ReadEnvFile(const fs::path& p) {
  std::map<std::string, std::string> env;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so "A=b=c" maps A to "b=c"; lines without '=' are skipped and a
    // repeated key keeps its last value.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

Scratch::Scratch() {
  char tmpl[] = "/tmp/qv-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

Scratch::~Scratch() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

fs::path Scratch::Write(const std::string& name, const std::string& text) const {
  fs::path p = dir_ / name;
  std::ofstream(p) << text;
  return p;
}

}  // namespace qvtest
