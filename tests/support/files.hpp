#pragma once
// Scratch directories and small file readers for tests.

#include <filesystem>
#include <map>
#include <string>

namespace qvtest {

// The whole content of a file; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& p);

// KEY=VALUE lines of a settings file written by the test scripts; empty when
// the file is missing.
std::map<std::string, std::string> ReadEnvFile(const std::filesystem::path& p);

// A fresh directory under /tmp, removed with everything in it at the end of scope.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& Path() const { return dir_; }
  // Writes text to a file of the directory and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace qvtest
