/*
 * Takes a client's file from its announcement to a finished file on disk. begin checks the size,
 * opens the root, the folder and the new file each through the one before, and hands back an
 * Upload holding the open descriptor and the counters. write_chunk appends to it in sequence, and
 * finish or abort then takes it over and ends it. Refusals travel back as text for the caller.
 */
#include "runner/transfer/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/posix.hpp"
#include "common/text.hpp"
#include "runner/browse/path_tests.hpp"
#include "runner/transfer/sanitize.hpp"

namespace ombrel_runner::transfer {
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An interrupted open is tried again; after any other failure errno is still that of openat, which
// begin turns into its refusal text.
int open_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Writes the owner marker once; every failure, an existing marker among
// them, is ignored.
void write_marker(int dirfd, const Keeper::Conversation& c) {
  const int fd = open_retrying(dirfd, std::string(kMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600);
  if (fd < 0) return;
  // The agent word must match the folder's prefix and stand alone on the first line: marker_home
  // in the sweep cuts at the first line break and takes the rest, less trailing white space, as
  // the home.
  const std::string text =
      std::string(c.codex ? "codex" : "claude") + "\n" + ombrel_config_common::lossy_utf8(c.home) + "\n";
  ombrel_config_common::posix::write_all(fd, text);
  ::close(fd);
}

}  // namespace

Keeper Keeper::of(bool codex, const std::optional<std::string>& conversation, const SessionId& session,
                  std::string_view claude_home, std::string_view codex_home) {
  // An id that fails the test never reaches folder_name from here, so it cannot become part of a
  // path; the sweep removes conversation folders whose id fails the same test.
  if (conversation && valid_conversation_id(*conversation))
    return Keeper{Conversation{*conversation, std::string(codex ? codex_home : claude_home), codex}};
  return Keeper{Session{session}};
}

std::string Keeper::folder_name() const {
  // The sweep reads these names back by their first dash: codex-ab-12 gives the agent codex and
  // the id ab-12, while the session- prefix has the folder removed at the next start.
  if (const auto* s = std::get_if<Session>(&form)) return "session-" + s->id.to_string();
  const auto& c = std::get<Conversation>(form);
  return (c.codex ? "codex-" : "claude-") + c.id;
}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UploadFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second call do nothing, as when the destructor follows the explicit close in
  // finish or abort.
  fd_ = -1;
}

std::expected<Upload, Refusal> begin(const TransferConfig& config, const SessionId& session, const Keeper& keeper,
                                     std::string_view filename, std::uint64_t total_len) {
  if (!config.enabled) return std::unexpected("file transfer is disabled on this runner");
  if (total_len > kUploadLimit)
    return std::unexpected(fmt::format("file is too large ({} B > {} B limit)", total_len, kUploadLimit));
  auto root = prepare_root(config);
  if (!root) return std::unexpected(fmt::format("cannot prepare the transfer dir: {}", root.error().message));
  UploadFile root_dir(open_retrying(AT_FDCWD, root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_dir.fd() < 0) return std::unexpected(fmt::format("cannot prepare the transfer dir: {}", os_text(errno)));

  const std::string folder = keeper.folder_name();
  if (::mkdirat(root_dir.fd(), folder.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot prepare the session transfer dir: {}", os_text(errno)));
  UploadFile target(open_retrying(root_dir.fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target.fd() < 0)
    return std::unexpected(fmt::format("cannot prepare the session transfer dir: {}", os_text(errno)));
  // mkdirat's mode is narrowed by the umask and does nothing for a folder already there, so the
  // owner-only mode is set on the open folder itself.
  while (::fchmod(target.fd(), 0700) != 0 && errno == EINTR) {
  }

  if (const auto* c = std::get_if<Keeper::Conversation>(&keeper.form)) write_marker(target.fd(), *c);

  // A fresh id before the client's name keeps two uploads of the same name apart. It is not the id
  // given to the Upload below, so upload.id does not lead to the path.
  const std::string name = UploadId::v7().simple() + "-" + sanitize_upload_suffix(filename);
  const int fd = open_retrying(target.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot create the upload file: {}", os_text(errno)));

  Upload upload;
  upload.id = UploadId::v7();
  upload.path = *root / folder / name;
  upload.session_id = session;
  upload.declared = total_len;
  upload.file = UploadFile(fd);
  return upload;
}

std::expected<void, Refusal> write_chunk(Upload& upload, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  if (seq != upload.next_seq)
    return std::unexpected(fmt::format("upload out of order (expected {}, got {})", upload.next_seq, seq));
  if (bytes.size() > UPLOAD_CHUNK_MAX)
    return std::unexpected(fmt::format("chunk too large ({} B > {} B)", bytes.size(), UPLOAD_CHUNK_MAX));
  // The running total is held to the limit whatever size was declared: with 5,242,000 bytes
  // written, 880 more pass this test and 881 do not.
  if (upload.written + bytes.size() > upload.limit)
    return std::unexpected(fmt::format("upload exceeds the {} B limit", upload.limit));
  std::size_t done = 0;
  // One write may take part of the chunk: if 600 of 1,000 bytes go, the next call offers the last
  // 400. An empty chunk skips the loop and still uses up its number.
  while (done < bytes.size()) {
    const ssize_t n = ::write(upload.file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write failed: {}", os_text(errno)));
    }
    if (n == 0) return std::unexpected("write failed: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  upload.written += bytes.size();
  upload.next_seq = seq + 1;
  return {};
}

std::expected<void, Refusal> write_chunk(Upload& upload, std::uint64_t seq, std::string_view bytes) {
  return write_chunk(upload, seq,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, Refusal> finish(const TransferConfig& config, Upload upload) {
  auto refuse = [&](std::string text) -> std::expected<std::string, Refusal> {
    upload.file.close();
    remove_file(upload.path);
    return std::unexpected(std::move(text));
  };
  if (upload.written < upload.declared)
    return refuse(fmt::format("upload incomplete ({} B of {} B)", upload.written, upload.declared));
  while (::fsync(upload.file.fd()) != 0) {
    if (errno != EINTR) return refuse(fmt::format("finalize failed: {}", os_text(errno)));
  }
  upload.file.close();

  auto root = prepare_root(config);
  if (!root) return refuse(fmt::format("cannot resolve the transfer root: {}", root.error().message));
  std::error_code ec;
  // Both paths are resolved to their link-free form, so that the containment test below compares
  // the real places.
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return refuse(fmt::format("cannot resolve the transfer root: {}", ec.message()));
  const fs::path canonical_file = fs::canonical(upload.path, ec);
  if (ec) return refuse(fmt::format("cannot resolve the upload path: {}", ec.message()));

  std::string text = ombrel_config_common::lossy_utf8(canonical_file.native());
  if (browse::has_dangerous_prefix(text) || !ombrel_config_common::paths::is_under(canonical_file, canonical_root) ||
      canonical_file == canonical_root) {
    remove_file(canonical_file);
    return std::unexpected("upload landed outside the transfer sandbox");
  }
  return text;
}

void abort(Upload upload) {
  upload.file.close();
  remove_file(upload.path);
}

}  // namespace ombrel_runner::transfer
