// Helpers of the hub state tests: file facts (mode, change time), the
// control bus drained into JSON texts, and tools/hub_state_ref.py as the
// outside reference (Python's cryptography, tomllib and json).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_env.hpp"
#include "hub/control/bus.hpp"
#include "hub/control/protocol.hpp"
#include "skip_or_fail.hpp"

namespace hub_test {

namespace fs = std::filesystem;

inline void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits, or -1 when the path does not exist.
inline int mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Modification time and inode: unchanged exactly when the file was not written or replaced.
struct Stamp {
  long long sec = 0;
  long long nsec = 0;
  unsigned long long ino = 0;
  bool operator==(const Stamp&) const = default;
};
inline Stamp stamp_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
          static_cast<unsigned long long>(st.st_ino)};
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every event the receiver holds now, as JSON texts.
inline std::vector<std::string> drain(ombrel_hub_engine::control::ControlBus::Receiver& rx) {
  std::vector<std::string> out;
  using Kind = ombrel_hub_engine::control::ControlBus::Received::Kind;
  while (auto got = rx.try_receive()) {
    if (got->kind == Kind::message) {
      out.push_back(ombrel_hub_engine::control::event_json(**got->message));
    } else if (got->kind == Kind::lagged) {
      out.push_back("lagged " + std::to_string(got->missed));
    } else {
      break;
    }
  }
  return out;
}

// ---- the Python reference ----

inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

inline bool python_ready() {
  static const bool ready = [] {
    const std::string cmd =
        python() + " -c 'import tomllib, json, cryptography.hazmat.primitives.asymmetric.x25519' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  return ready;
}

// Skips without the reference, except in CI, where its absence is a broken set-up.
#define REQUIRE_PYTHON_REFERENCE()                               \
  OMBREL_REQUIRE_REFERENCE(::hub_test::python_ready(),           \
                           "python3 (3.11+) with python3-cryptography is missing (scripts/setup)")

struct PyRun {
  bool ok = false;
  std::string out;  // standard output, or standard error when not ok
};

// tools/hub_state_ref.py with these arguments and standard input.
inline PyRun python_ref(const std::vector<std::string>& args, std::string_view input = {}) {
  ombrel_test::TempDir dir;
  const auto in = dir.path() / "in";
  const auto out = dir.path() / "out";
  const auto err = dir.path() / "err";
  spit(in, input);
  std::string cmd = python() + " '" + std::string(OMBREL_SOURCE_DIR) + "/tools/hub_state_ref.py'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  PyRun run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.out = ombrel_test::slurp(run.ok ? out : err);
  return run;
}

// The texts re-dumped by Python's json (compact separators), in order.
inline std::vector<std::string> python_redump(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& t : texts) joined += t + '\0';
  const auto run = python_ref({"json-redump"}, joined);
  if (!run.ok) return {"failed: " + run.out};
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    if (run.out[i] == '\0') {
      result.push_back(run.out.substr(start, i - start));
      start = i + 1;
    }
  }
  return result;
}

}  // namespace hub_test
