// Logging set up for one test: the state root in a temporary folder, and
// the file output's lines read back after the writer guard is dropped, each
// without its time stamp (" INFO target: message fields").
#pragma once

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/temp_env.hpp"

namespace ombrel_test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace", std::string name = "test")
      : name_(std::move(name)) {
    ScopedEnv home("OMBREL_HOME", dir_.path().native());
    guard_ = ombrel_config_common::logging::init(name_, directives);
  }

  bool has_file_output() const { return guard_.has_value(); }
  const TempDir& dir() const { return dir_; }

  // Ends the file output and gives its lines.
  std::vector<std::string> lines() {
    guard_.reset();
    std::vector<std::string> out;
    const auto logs = dir_.path() / ".ombrel/logs";
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(logs, ec)) {
      std::istringstream in(slurp(f.path()));
      static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
      for (std::string line; std::getline(in, line);) {
        out.push_back(std::regex_search(line, stamp) ? line.substr(28) : "BAD STAMP: " + line);
      }
    }
    return out;
  }

 private:
  std::string name_;
  TempDir dir_;
  std::optional<ombrel_config_common::logging::WriterGuard> guard_;
};

// Today's UTC date as YYYY-MM-DD.
inline std::string utc_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace ombrel_test
