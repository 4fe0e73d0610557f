/*
 * Publishes, lists and sweeps the small JSON files that say where a runner listens. publish finds
 * the folder and hands over to publish_in, which removes the files of dead processes before it
 * writes its own. The Published it returns owns that file and deletes it on destruction, so it
 * must be kept for as long as the endpoint should be found.
 */
#include "connector/address.hpp"

#include <signal.h>

#include <cerrno>
#include <system_error>

#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_connector::address {

namespace fs = std::filesystem;
namespace json = ombrel_proto::json;

namespace {

// to_text spells the same keys by hand; a key changed in one place only would make files written
// here unreadable to from_text.
constexpr json::FieldDesc kFields[] = {
    json::field<&EndpointFile::address>("address"),
    json::field<&EndpointFile::pid>("pid"),
    json::field<&EndpointFile::started_ms>("startedMs"),
};

// Gone: a pid below 1, or one that signal 0 finds missing (not merely
// another user's).
bool gone(std::uint32_t pid) {
  // kill treats 0 and negative numbers as process groups, so these values must not reach it; a pid
  // above INT32_MAX would turn negative in the cast.
  if (pid < 1 || pid > static_cast<std::uint32_t>(INT32_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM;
}

}  // namespace

json::Status read_value(json::Source& src, EndpointFile& out) {
  return json::read_record(src, json::RecordShape{"struct", "EndpointFile", kFields}, out);
}

std::string to_text(const EndpointFile& file) {
  std::string out;
  json::Writer w(out);
  w.begin_object().str("address", file.address).u64("pid", file.pid).i64("startedMs", file.started_ms).end_object();
  return out;
}

std::expected<EndpointFile, std::string> from_text(std::string_view text) {
  auto file = json::from_text<EndpointFile>(text);
  if (!file) return std::unexpected(file.error().to_string());
  return *file;
}

std::string file_name(std::uint32_t pid) { return "runner-" + std::to_string(pid) + ".json"; }

Published& Published::operator=(Published&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    // The file held so far is deleted before the other path is taken over. Without the self check,
    // a self-move would delete the object's own file.
    if (!path_.empty()) fs::remove(path_, ec);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Published::~Published() {
  std::error_code ec;
  // An empty path marks a moved-from object, which owns no file.
  if (!path_.empty()) fs::remove(path_, ec);
}

std::expected<Published, std::string> publish(const EndpointFile& file) {
  auto dir = ombrel_config_common::paths::endpoints_dir();
  if (!dir) return std::unexpected(std::string("no home directory"));
  return publish_in(*dir, file);
}

std::expected<Published, std::string> publish_in(const fs::path& dir, const EndpointFile& file) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& [path, other] : endpoint_files(dir)) {
    // A file with our own pid has the name written below, so it is left to that write. A failed
    // removal does not stop publishing.
    if (other.pid == file.pid || !gone(other.pid)) continue;
    fs::remove(path, ec);
  }
  const fs::path target = dir / file_name(file.pid);
  auto written = ombrel_config_common::paths::write_secure_atomic(target, to_text(file));
  if (!written) return std::unexpected(written.error().message());
  return Published(target);
}

bool is_local_socket(std::string_view text) {
  if (text.size() < 2 || text.front() != '/') return false;
  std::string_view rest = text.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // "/run/a.sock" passes, while "/run//a" and "/run/" each yield an empty part and fail.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::vector<std::pair<fs::path, EndpointFile>> endpoint_files(const fs::path& dir) {
  std::vector<std::pair<fs::path, EndpointFile>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    auto text = ombrel_config_common::read_file(path);
    if (!text) continue;
    auto file = from_text(*text);
    if (!file) continue;
    // A copied or renamed file is skipped: "runner-7.json" holding pid 8 does not count.
    if (path.filename().string() != file_name(file->pid)) continue;
    out.emplace_back(path, std::move(*file));
  }
  return out;
}

}  // namespace ombrel_connector::address
