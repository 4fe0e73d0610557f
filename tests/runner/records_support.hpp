// Helpers of the stored-records tests: reading a value from JSON text through
// a parsed tree (as the bus file is read) or straight from the text (as the
// settings and session files are), and Python's json module as an outside
// reference for written texts.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_env.hpp"
#include "proto/json_fields.hpp"

namespace records_test {

namespace json = ombrel_proto::json;

// "ok" or the reading error, for a value read from the parsed text.
template <class T, class Reader>
std::string tree_outcome(std::string_view text, Reader read, T* out = nullptr) {
  const auto tree = nlohmann::json::parse(text);
  json::TreeSource src(tree);
  T value{};
  auto s = read(src, value);
  if (!s) return s.error().to_string();
  if (out) *out = std::move(value);
  return "ok";
}

// The same straight from the text, requiring nothing after the value.
template <class T, class Reader>
std::string text_outcome(std::string_view text, Reader read, T* out = nullptr) {
  json::TextSource src(text);
  T value{};
  auto s = read(src, value);
  if (s) s = src.finish();
  if (!s) return s.error().to_string();
  if (out) *out = std::move(value);
  return "ok";
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Python's re-dump of each text ("sorted" or "pretty", see
// tools/records_json_ref.py), or none when python3 is not installed.
inline std::optional<std::vector<std::string>> python_dumps(const std::vector<std::string>& texts,
                                                            std::string_view layout) {
  ombrel_test::TempDir dir;
  const auto in = dir.path() / "in";
  const auto out = dir.path() / "out";
  std::string joined;
  for (const auto& t : texts) joined += t + '\0';
  spit(in, joined);
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " '" + std::string(OMBREL_SOURCE_DIR) + "/tools/records_json_ref.py' " +
                          std::string(layout) + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;
  const std::string got = slurp(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::vector<std::string>{"failed: " + got};
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == '\0') {
      result.push_back(got.substr(start, i - start));
      start = i + 1;
    }
  }
  return result;
}

}  // namespace records_test

namespace records_test {

// The reading error's message without its place, or "ok": read straight from
// the text.
template <class T, class Reader>
std::string text_message(std::string_view text, Reader read, T* out = nullptr) {
  json::TextSource src(text);
  T value{};
  auto s = read(src, value);
  if (s) s = src.finish();
  if (!s) return s.error().message;
  if (out) *out = std::move(value);
  return "ok";
}

}  // namespace records_test
