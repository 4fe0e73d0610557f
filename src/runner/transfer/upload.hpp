// Uploads into a session: a client announces a file, streams it in numbered
// chunks, and ends it; the bytes land in a new file of the session's (or its
// agent conversation's) transfer folder.
//
// No upload ever writes through a symbolic link: the root is opened with
// O_NOFOLLOW and the folder, the owner marker and the file are made relative
// to it with O_NOFOLLOW and O_EXCL. An upload that ends short of the size it
// declared is refused and its file removed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/frame.hpp"
#include "runner/transfer/root.hpp"

namespace ombrel_runner::transfer {

inline constexpr std::uint64_t kUploadLimit = 5'242'880;
inline constexpr std::uint64_t UPLOAD_CHUNK_MAX = ombrel_proto::UPLOAD_CHUNK_MAX;

using UploadId = ombrel_config_common::Uuid;
using Refusal = std::string;

// Where a session's uploads go.
struct Keeper {
  struct Session {
    SessionId id;
  };
  struct Conversation {
    std::string id;
    std::string home;
    bool codex = false;
  };
  std::variant<Session, Conversation> form;

  // The conversation form when the conversation id is valid, else the
  // session form.
  static Keeper of(bool codex, const std::optional<std::string>& conversation, const SessionId& session,
                   std::string_view claude_home, std::string_view codex_home);
  // session-<uuid>, claude-<id> or codex-<id>.
  std::string folder_name() const;
};

// An open file descriptor, closed when dropped.
class UploadFile {
 public:
  UploadFile() = default;
  explicit UploadFile(int fd) : fd_(fd) {}
  UploadFile(UploadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UploadFile& operator=(UploadFile&& other) noexcept;
  ~UploadFile() { close(); }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

struct Upload {
  UploadId id;
  std::filesystem::path path;
  SessionId session_id;
  std::uint64_t written = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t limit = kUploadLimit;
  std::uint64_t declared = 0;
  UploadFile file;
};

std::expected<Upload, Refusal> begin(const TransferConfig& config, const SessionId& session, const Keeper& keeper,
                                     std::string_view filename, std::uint64_t total_len);
std::expected<void, Refusal> write_chunk(Upload& upload, std::uint64_t seq, std::span<const std::uint8_t> bytes);
std::expected<void, Refusal> write_chunk(Upload& upload, std::uint64_t seq, std::string_view bytes);
// The file's canonical path.
std::expected<std::string, Refusal> finish(const TransferConfig& config, Upload upload);
void abort(Upload upload);

}  // namespace ombrel_runner::transfer
