// The runner's side of one client connection.
//
// `handle_conn` is one task per link. It reads the client's frames, opens
// them on an encrypted link, routes each one (demux.hpp), runs requests one
// at a time through the dispatcher (dispatch.hpp), types input into the
// sessions it attached to, applies resizes, feeds upload chunks, forwards
// the output of its views and the runner-wide events, starts the list pushes
// (lists.hpp), closes a silent link, and at its end detaches every view
// without ending any session. Everything it sends goes through its outbound
// queue and writer (writer.hpp).
//
// Instead of polling seven sources at random, one small forwarding task per
// source (the link's reader, each view stream, the change channel, the
// recent-sessions bell, the settings signal, the signal channel, the idle
// ticker) feeds one inbox, and the connection handles one item at a time in
// arrival order: a source that is ready waits its turn behind the others,
// so none starves. The reader keeps exactly one read in flight and is never
// cancelled (a cancelled WebSocket read can break the stream); it ends when
// the link is closed. While a request is handled nothing else is, and a
// view's output only starts to flow after its `attached` reply was queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proto/frame.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/link.hpp"
#include "runner/session/view_queue.hpp"

namespace ombrel_runner::ws::conn {

inline constexpr std::string_view kConnTarget = "ombrel_runner::ws::conn";

enum class ClientKind : std::uint8_t { owner = 0, local = 1, remote = 2 };

// The process-wide connection counter: the first connection gets 1, and no
// connection ever gets 0, which names none.
extern std::atomic<std::uint64_t> CONN_SEQ;

// A peer silent for more than this is gone (never applied to `owner`).
inline constexpr std::chrono::seconds IDLE_TIMEOUT{50};
// The idle ticker's period, and the ping it sends.
inline constexpr std::chrono::seconds kIdleTick{20};

// What one connection may hold open at once. A link of the hub carries the
// views and uploads of every client behind it, so the bounds are wide; they
// only stop one link from taking the runner's descriptors and memory.
inline constexpr std::size_t kMaxViews = 512;
inline constexpr std::size_t kMaxUploads = 32;

// One attached view of this connection.
struct AttachedView {
  session::SessionHandle handle;
  session::SessionId session_id;
};
using Views = std::unordered_map<session::ViewId, AttachedView>;

// The output streams of the connection's views. `add` starts forwarding a
// view's queue; `remove` stops it and drops the queue's receiving end.
class ViewStreams {
 public:
  virtual ~ViewStreams() = default;
  virtual void add(const session::ViewId& view, ViewQueueReceiver stream) = 0;
  virtual bool remove(const session::ViewId& view) = 0;
  virtual bool contains(const session::ViewId& view) const = 0;
};

// An upload under way, as the connection feeds it.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // Appends a chunk; the refusal's text when the upload refuses it.
  virtual std::expected<void, std::string> write_chunk(std::uint64_t seq, ombrel_proto::Bytes data) = 0;
  // Closes the file and removes what was written.
  virtual void abort() = 0;
};
using Uploads = std::unordered_map<ombrel_config_common::Uuid, std::unique_ptr<UploadSink>>;

// The view to act on: the given view when it belongs to the session,
// otherwise the first view of the session in the map's order.
std::optional<std::pair<session::SessionHandle, session::ViewId>> resolve_view(
    const Views& views, const session::SessionId& session, const std::optional<session::ViewId>& view);

struct ConnOptions {
  // The idle rule's limit and the ticker's period (tests shorten them).
  std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT;
  std::chrono::steady_clock::duration tick = kIdleTick;
};

// Serves the link until it ends, then tears down. Run it on the link's
// executor, as a task of its own.
boost::asio::awaitable<void> handle_conn(std::shared_ptr<Link> link, state::RunnerState state,
                                         std::shared_ptr<CodecCell> codec, ClientKind kind,
                                         ConnOptions options = {});

}  // namespace ombrel_runner::ws::conn
