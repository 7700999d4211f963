// A throw-away data folder for tests that write audit lines, and a reader of
// the lines written.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace agent::test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent-audit-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string audit_file() const { return path_ + "/audit/run_script.jsonl"; }

 private:
  std::string path_;
};

// The raw lines of a file (without their line feeds); none when it is missing.
inline std::vector<std::string> raw_lines(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<JsonValue> audit_lines(const std::string& file) {
  std::vector<JsonValue> out;
  for (const auto& line : raw_lines(file)) {
    auto v = parse_json(line);
    if (!v) throw std::runtime_error("audit line is not JSON: " + line);
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace agent::test
