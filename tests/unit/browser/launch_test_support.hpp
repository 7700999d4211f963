// Small helpers for the launch tests: a scratch folder, scoped environment
// variables and file writing.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace agent::launch_test {

// mkdtemp makes a new, uniquely named folder under /tmp; the destructor removes the whole tree and
// ignores errors.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/agent-launch-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with "/" as a plain string, without normalising the path.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Saves the variable's earlier value, then sets it, or unsets it when value is null; the
// destructor restores the old value or unsets it again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Parent folders are created first; binary mode writes the text byte for byte.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that can't be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace agent::launch_test
