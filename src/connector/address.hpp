// Where a runner's local endpoint can be found: the endpoint file
// `runner-<pid>.json` in the endpoints folder, naming the socket, the
// runner's pid and when it started serving. Plugins and helpers read these
// files to find the runner; the runner writes its own and sweeps those of
// runners that are gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel_connector::address {

struct EndpointFile {
  std::string address;  // the socket path
  std::uint32_t pid = 0;
  std::int64_t started_ms = 0;
  friend bool operator==(const EndpointFile&, const EndpointFile&) = default;
};

// {"address":…,"pid":…,"startedMs":…}, compact, no line feed.
std::string to_text(const EndpointFile& file);
// The three members, each exactly once, other members ignored; the reader's
// message on failure ("missing field `pid`", "duplicate field `address`").
std::expected<EndpointFile, std::string> from_text(std::string_view text);

// "runner-<pid>.json".
std::string file_name(std::uint32_t pid);

// A written endpoint file; removes it when dropped (a failure is ignored).
class Published {
 public:
  explicit Published(std::filesystem::path path) : path_(std::move(path)) {}
  Published(Published&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Published& operator=(Published&& other) noexcept;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  ~Published();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the file into the endpoints folder (OMBREL_ENDPOINTS, else
// ~/.ombrel/endpoints); "no home directory" when there is none.
std::expected<Published, std::string> publish(const EndpointFile& file);
// Makes `dir` with its parents, removes the files of other pids whose
// process is gone, and writes this one privately and atomically.
std::expected<Published, std::string> publish_in(const std::filesystem::path& dir, const EndpointFile& file);

// True for an absolute path of at least 2 bytes none of whose parts after
// the first "/" is empty, "." or "..".
bool is_local_socket(std::string_view text);

// The endpoint files of a folder in listing order: entries that read as an
// endpoint file and are named for the pid they hold.
std::vector<std::pair<std::filesystem::path, EndpointFile>> endpoint_files(const std::filesystem::path& dir);

}  // namespace ombrel_connector::address
