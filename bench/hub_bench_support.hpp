// Pieces the hub's benchmark files share.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ombrel_hub_engine::bench {

// A folder on tmpfs (or /tmp where there is none), removed at the end.
struct ShmDir {
  std::filesystem::path path;
  ShmDir() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/hub-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ShmDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace ombrel_hub_engine::bench
