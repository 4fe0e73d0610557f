// Helpers of the codec tests: outcomes as text, reading one buffered value,
// and Python's json as an outside maker of texts.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/codec/event.hpp"
#include "proto/json_content.hpp"

namespace codec_test {

namespace codec = ombrel_hub_engine::codec;
namespace json = ombrel_proto::json;

#define SID "6f9619ff-8b86-d011-b42d-00c04fc964ff"
#define VID "0f1c2d3e-0000-4000-8000-00000000000b"

inline codec::Uuid sid() { return codec::Uuid::parse(SID).value(); }
inline codec::Uuid vid() { return codec::Uuid::parse(VID).value(); }

// "ok", or the failure's text (without a place).
template <class T>
std::string outcome(const codec::Decoded<T>& r) {
  return r ? "ok" : r.error().message;
}

// Reads one T as the event reader hands it over: parsed into buffered
// content first, then read from there.
template <class T>
codec::Decoded<T> read_buffered(std::string_view text) {
  json::Content content;
  if (auto s = json::parse_content(text, content); !s) return std::unexpected(s.error());
  json::ContentSource src(content);
  T value{};
  if (auto s = read_value(src, value); !s) return std::unexpected(s.error());
  return value;
}

// Runs a Python program with the system's python3 and gives what it printed
// on standard output; none when python3 is missing or the program failed.
inline std::optional<std::string> python_output(const std::string& program) {
  namespace fs = std::filesystem;
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string quoted = "'";
  for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = ::popen((python + " -c " + quoted + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace codec_test
