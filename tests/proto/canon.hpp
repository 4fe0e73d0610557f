// Runs tools/json_canon.py (Python's json, compact, ensure_ascii=False) over
// lines of JSON text, in a real python3 process.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace proto_test {

// The script's output for `lines` (each followed by a line feed), or none
// when python3 is not installed. A failed run gives the text "failed: …".
inline std::optional<std::string> python_canon(const std::vector<std::string>& lines) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "proto-canon-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return "failed: mkdtemp";
  const fs::path dir = tmpl;
  const fs::path in = dir / "in.jsonl";
  const fs::path out = dir / "out.jsonl";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tools/json_canon.py";
  // The system's interpreter when there is one (a version manager's shim on
  // the search path starts slowly).
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " '" + script + "' < '" + in.string() + "' > '" + out.string() +
                          "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::optional<std::string> result;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    result = std::nullopt;
  } else {
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ss.str() : "failed: " + ss.str();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + '\n';
  return s;
}

}  // namespace proto_test
