// A connection's upload requests.
//
// A client hands a file to a live session in three steps: `upload_begin`
// opens an upload in the session's transfer folder and answers its id,
// UploadChunk frames carry the bytes (the connection writes them between
// requests), and `upload_end` finishes the file and answers its path. An
// upload belongs to the connection that opened it: the connection's map of
// uploads is the only way to reach it, so another connection can neither
// write to it nor finish it. Each open upload holds a file open, so one
// connection opens at most kMaxUploads at once.
//
// Opening and finishing create folders and files, write and rename: they
// run on the blocking worker pool while the connection waits. The sessions
// map is locked only while the session's keeper is built.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/request.hpp"
#include "runner/session/handle.hpp"
#include "runner/transfer/upload.hpp"
#include "runner/ws/conn.hpp"

namespace ombrel_runner::ws::conn {

struct Context;

// Where a session's uploads go; none when there is no handle. A Claude Code
// conversation's folder names the Claude Code home the session was started
// with (its own CLAUDE_CONFIG_DIR, else `claude_home`).
std::optional<transfer::Keeper> transfer_keeper_of(const session::SessionHandle* handle,
                                                   const std::filesystem::path& claude_home,
                                                   const session::SessionId& session,
                                                   const std::filesystem::path& codex_home);

// An open upload as the connection's map holds it.
class TransferSink final : public UploadSink {
 public:
  explicit TransferSink(transfer::Upload upload) : upload_(std::move(upload)) {}
  std::expected<void, std::string> write_chunk(std::uint64_t seq, ombrel_proto::Bytes data) override;
  void abort() override;
  // Hands the upload over whole (for finishing).
  transfer::Upload take() { return std::move(upload_); }

 private:
  transfer::Upload upload_;
};

// upload_begin -> upload_ready {upload_id} or error.
boost::asio::awaitable<void> upload_begin(Context& cx, ombrel_proto::Request::UploadBegin request);
// upload_end -> upload_done {path} or error.
boost::asio::awaitable<void> upload_end(Context& cx, ombrel_proto::Request::UploadEnd request);

}  // namespace ombrel_runner::ws::conn
