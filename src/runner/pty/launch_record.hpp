// How a session's program was launched, and the fingerprint of the
// environment the runner gave it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ombrel_runner {

// The runner's own version, written into every launch record.
inline constexpr const char* kRunnerVersion = "0.8.7";

struct LaunchRecord {
  std::string runner_version;
  std::string program;
  std::vector<std::string> args;
  std::string env_fingerprint;
  bool lock_step = false;

  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

}  // namespace ombrel_runner

namespace ombrel_runner::launch_record {

using EnvChange = std::pair<std::string, std::string>;

// 16 lower-case hex digits over the set of changes: pairs sorted by name then
// value (bytes), each fed to SHA-256 as u32-BE length + bytes of the name,
// then of the value. The order of the changes does not matter.
std::string fingerprint(std::vector<EnvChange> changes);

}  // namespace ombrel_runner::launch_record
