#include "runner/ws/conn.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/watched.hpp"
#include "runner/log.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/ws/demux.hpp"
#include "runner/ws/dispatch.hpp"
#include "runner/ws/lists.hpp"
#include "runner/ws/requests/settings_reply.hpp"
#include "runner/ws/writer.hpp"
#include "runner/ws/ws_link.hpp"

namespace ombrel_runner::ws::conn {

std::atomic<std::uint64_t> CONN_SEQ{1};

namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using Clock = std::chrono::steady_clock;
using Notice = async::BroadcastResult<std::uint64_t>;
using Text = async::BroadcastResult<std::string>;

// --- the inbox -----------------------------------------------------------------

struct ReadItem {
  LinkRead read;
};
// The end of a view's stream (its output goes to the writer directly).
struct ViewItem {
  session::ViewId view;
  bool ended = false;
};
struct ChangeItem {
  Notice notice;
};
struct RecentItem {
  Notice notice;
};
struct SettingsItem {
  Notice notice;
};
struct SignalItem {
  Text text;
};
struct TickItem {};
using Item = std::variant<ReadItem, ViewItem, ChangeItem, RecentItem, SettingsItem, SignalItem, TickItem>;
using Inbox = async::QueueSender<Item>;

// Each source has at most one item in flight and its forwarder waits behind
// the others for room: a small inbox keeps the order fair.
constexpr std::size_t kInboxSlots = 8;
// How far the reader reads ahead of the connection's handling, in bytes.
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

// Sends into the inbox without a round through the executor when there is
// room now.
asio::awaitable<bool> put(Inbox& inbox, Item item) {
  switch (inbox.try_send(std::move(item))) {
    case async::TrySend::sent: co_return true;
    case async::TrySend::closed: co_return false;
    case async::TrySend::full: break;
  }
  co_return co_await inbox.send(std::move(item));
}

// --- forwarders -------------------------------------------------------------------
// Each runs on the connection's executor and ends when its source is reset
// or the inbox is closed.

// What the reader and the connection's loop share (both run on the link's
// executor, one at a time): how many of the client's messages wait in the
// inbox or are being handled, and the reader's own road for input.
struct ReadGate {
  explicit ReadGate(asio::any_io_executor ex) : room(std::move(ex)) {}
  std::size_t pending = 0;
  // Bytes of the client's messages read and not yet handled. The reader
  // reads ahead only while they are at most kReadAhead, so one link holds
  // at most that much and one message more (up to the link's cap) however
  // slowly its messages are handled; rung when they shrink.
  std::size_t held = 0;
  Doorbell room;
  // Bytes read over the link's life: a link that read much has its freed
  // memory handed back when it ends.
  std::uint64_t total = 0;
  // Types a Stdin frame into its session; false when the frame must take
  // the inbox after all (not a Stdin frame of a plain link).
  std::function<asio::awaitable<bool>(std::string&)> type_now;
};

// A keystroke is the one message that needs nothing of the loop but the
// connection's views: while no earlier message of the client waits or is
// being handled (an attach, say, that the input must follow), the reader
// hands a Stdin frame to its session itself, with no round through the
// inbox, and the session may take it on this same thread. Anything else, or
// input behind another message, goes through the inbox in arrival order.
asio::awaitable<void> forward_reads(std::shared_ptr<Link> link, Inbox inbox,
                                    std::shared_ptr<Clock::time_point> last_read, std::shared_ptr<ReadGate> gate) {
  for (;;) {
    while (gate->held > kReadAhead) co_await gate->room.wait();
    LinkRead read = co_await link->read();
    *last_read = Clock::now();
    gate->total += read.bytes.size();
    if (read.kind == LinkRead::Kind::Binary && gate->pending == 0 && gate->type_now) {
      // The gate's function stays while it runs: copy it.
      auto type_now = gate->type_now;
      if (co_await type_now(read.bytes)) continue;
    }
    const bool end = read.kind == LinkRead::Kind::End || read.kind == LinkRead::Kind::Close;
    const std::size_t size = read.bytes.size();
    Item item = ReadItem{std::move(read)};
    ++gate->pending;
    gate->held += size;
    if (!co_await put(inbox, std::move(item)) || end) co_return;
  }
}

template <class T, class Wrap>
asio::awaitable<void> forward_broadcast(std::shared_ptr<async::BroadcastReceiver<T>> rx, Inbox inbox, Wrap wrap) {
  for (;;) {
    if (!*rx) co_return;
    auto result = co_await rx->receive();
    if (result.kind == async::BroadcastResult<T>::Kind::closed) co_return;
    Item item = wrap(std::move(result));
    if (!co_await put(inbox, std::move(item))) co_return;
  }
}

asio::awaitable<void> forward_ticks(std::shared_ptr<asio::steady_timer> timer, Clock::duration period, Inbox inbox) {
  auto next = Clock::now() + period;
  for (;;) {
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Item item = TickItem{};
    if (!co_await inbox.send(std::move(item))) co_return;
    // Ticks missed while the connection was busy are skipped.
    const auto now = Clock::now();
    next += period;
    while (next <= now) next += period;
  }
}

// A view's output goes straight to the link, or to the connection's writer,
// in order, with no round through the inbox: its frames are ready to write,
// and the connection's loop has nothing to decide about them. Only the
// stream's end goes through the inbox, so the connection forgets the
// stream. A frame still on its way when the view is detached is not
// written (`gone`).
//
// The view's first item always takes the queue: the `attached` reply that
// made the view was queued just before, but an idle writer may have taken
// it without having run yet, so an empty queue does not mean that nothing
// waits to be written. Behind the reply in the queue, the first item, and
// every item that follows it, go out after the reply.
asio::awaitable<void> forward_view(session::ViewId view, std::shared_ptr<ViewQueueReceiver> rx,
                                   std::shared_ptr<const std::atomic<bool>> gone, OutboundSender out, Inbox inbox,
                                   std::shared_ptr<Link> link, std::shared_ptr<WriteGate> gate) {
  std::vector<OutMessage> run;
  bool first = true;
  for (;;) {
    if (!*rx) co_return;
    auto next = rx->try_receive();
    if (!next) next = co_await rx->receive();
    if (!*rx) co_return;  // removed meanwhile
    if (!next) {
      Item item = ViewItem{view, true};
      co_await put(inbox, std::move(item));
      co_return;
    }
    OutMessage message = view_to_out(std::move(*next));
    // Nothing written, held or queued before it: written from here, with
    // what else the view has ready behind it as one run that the link may
    // send in one go. A view that fell behind so catches up in fewer,
    // larger writes instead of missing frames.
    if (!std::exchange(first, false) && gate->plain && !gate->writer_busy && !gate->direct_busy &&
        gate->view_frames_queued == 0 && *gate->queue && gate->queue->size() == 0) {
      if (gone->load(std::memory_order_acquire)) continue;
      run.clear();
      run.push_back(std::move(message));
      std::size_t bytes = run.back().frame().size();
      while (run.size() < kRunFrames && bytes < kRunBytes) {
        auto after = rx->try_receive();
        if (!after) break;
        run.push_back(view_to_out(std::move(*after)));
        bytes += run.back().frame().size();
      }
      gate->direct_busy = true;
      const bool ok = co_await write_run(*link, run);
      run.clear();
      gate->direct_busy = false;
      if (gate->writer_busy) gate->idle.ring();
      if (!ok) co_return;
      continue;
    }
    message.gone = gone;
    ++gate->view_frames_queued;
    if (!co_await out.send(std::move(message))) co_return;
  }
}

// The view streams of one connection.
class ConnViewStreams final : public ViewStreams {
 public:
  ConnViewStreams(asio::any_io_executor ex, OutboundSender out, Inbox inbox, std::shared_ptr<Link> link,
                  std::shared_ptr<WriteGate> gate)
      : ex_(std::move(ex)), out_(std::move(out)), inbox_(std::move(inbox)), link_(std::move(link)),
        gate_(std::move(gate)) {}

  void add(const session::ViewId& view, ViewQueueReceiver stream) override {
    Stream s{std::make_shared<ViewQueueReceiver>(std::move(stream)), std::make_shared<std::atomic<bool>>(false)};
    if (auto it = streams_.find(view); it != streams_.end()) drop(it->second);
    streams_[view] = s;
    asio::co_spawn(ex_, forward_view(view, s.rx, s.gone, out_, inbox_, link_, gate_), asio::detached);
  }
  bool remove(const session::ViewId& view) override {
    auto it = streams_.find(view);
    if (it == streams_.end()) return false;
    drop(it->second);
    streams_.erase(it);
    return true;
  }
  bool contains(const session::ViewId& view) const override { return streams_.contains(view); }
  // A stream whose sending side went away drops out by itself.
  void ended(const session::ViewId& view) { streams_.erase(view); }
  void clear() {
    for (auto& [id, s] : streams_) drop(s);
    streams_.clear();
    out_.reset();
    inbox_.reset();
    link_.reset();
    gate_.reset();
  }

 private:
  struct Stream {
    std::shared_ptr<ViewQueueReceiver> rx;
    std::shared_ptr<std::atomic<bool>> gone;
  };
  static void drop(Stream& s) {
    s.gone->store(true, std::memory_order_release);
    s.rx->reset();
  }
  asio::any_io_executor ex_;
  OutboundSender out_;
  Inbox inbox_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<WriteGate> gate_;
  std::unordered_map<session::ViewId, Stream> streams_;
};

template <class T>
std::shared_ptr<async::BroadcastReceiver<T>> shared_receiver(async::BroadcastReceiver<T> rx) {
  return std::make_shared<async::BroadcastReceiver<T>>(std::move(rx));
}

// --- the connection ---------------------------------------------------------------

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What the loop does after an item.
enum class Next : std::uint8_t { go_on, close };

// One connection while it is served: what its handlers share, and one
// handler per inbox item and per kind of frame from the client.
struct Connection {
  asio::any_io_executor ex;
  state::RunnerState state;
  std::shared_ptr<CodecCell> codec;
  bool local = false;
  config::Grants grants;
  std::shared_ptr<endpoint::link::Links> links;
  std::uint64_t conn_no = 0;
  OutboundSender out;
  std::function<std::size_t()> out_length;
  Views views;
  ConnViewStreams streams;
  Uploads uploads;
  // The list pushes: the last generation each one sent, and the count of
  // sessions pushes started.
  std::shared_ptr<std::atomic<std::uint64_t>> sessions_mark;
  std::shared_ptr<std::atomic<std::uint64_t>> recent_mark;
  std::uint64_t push_counter = 0;
  std::shared_ptr<Clock::time_point> last_read;
  Clock::duration idle_timeout{};

  // Each inbox item to its handler.
  asio::awaitable<Next> handle(Item& item) {
    return std::visit(Overloaded{
                          [this](ReadItem& read) { return on_read(read.read); },
                          [this](ViewItem& view) { return forward_output(view); },
                          [this](ChangeItem& change) { return push_sessions(change.notice); },
                          [this](RecentItem& recent) { return push_recent(recent.notice); },
                          [this](SettingsItem& settings) { return push_settings(settings.notice); },
                          [this](SignalItem& signal) { return send_event(signal.text); },
                          [this](TickItem&) { return check_idle(); },
                      },
                      item);
  }

  // A message from the client: one frame, opened on an encrypted link,
  // then routed (demux.hpp).
  asio::awaitable<Next> on_read(LinkRead& read) {
    if (read.kind == LinkRead::Kind::End || read.kind == LinkRead::Kind::Close) co_return Next::close;
    if (read.kind != LinkRead::Kind::Binary) co_return Next::go_on;
    std::string frame = std::move(read.bytes);
    if (codec && codec->codec) {
      std::expected<std::string, std::string> opened;
      {
        auto guard = co_await codec->mutex.lock();
        opened = codec->codec->open(frame);
      }
      if (!opened) {
        log::warn(kConnTarget, "noise open failed — dropping the connection", {{"error", opened.error()}});
        co_return Next::close;
      }
      frame = std::move(*opened);
    }
    const ombrel_proto::Bytes bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    auto routed = demux::route_inbound(bytes);
    co_await act_on(routed);
    co_return Next::go_on;
  }

  // Each kind of frame to its handler.
  asio::awaitable<void> act_on(ombrel_proto::Inbound& routed) {
    return std::visit(Overloaded{
                          [this](ombrel_proto::InboundInput& input) { return type_input(input); },
                          [this](ombrel_proto::Resize& resize) { return resize_view(resize); },
                          [this](ombrel_proto::Request& request) { return run_request(request); },
                          [this](ombrel_proto::InboundChunk& chunk) { return feed_upload(chunk); },
                          [this](ombrel_proto::Unsupported& unsupported) { return refuse(unsupported); },
                          [this](ombrel_proto::InboundIgnored& ignored) { return note_ignored(ignored); },
                      },
                      routed);
  }

  // The session of one of this connection's views that input goes to.
  const session::SessionHandle* input_target(const session::SessionId& id) const {
    for (const auto& [vid, v] : views) {
      if (v.session_id == id) return &v.handle;
    }
    return nullptr;
  }

  // The reader's road for a Stdin frame on a link that is not encrypted.
  // True when the frame is done with (typed, or dropped as the loop would
  // drop it).
  asio::awaitable<bool> type_now(std::string& frame) {
    if ((codec && codec->codec) || frame.empty() || frame[0] != static_cast<char>(ombrel_proto::FrameKind::Stdin))
      co_return false;
    const ombrel_proto::Bytes bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    auto routed = demux::route_inbound(bytes);
    auto* input = std::get_if<ombrel_proto::InboundInput>(&routed);
    if (!input) co_return false;
    co_await type_input(*input);
    co_return true;
  }

  // Input goes to the session of one of this connection's views.
  asio::awaitable<void> type_input(ombrel_proto::InboundInput& input) {
    const session::SessionHandle* target = input_target(input.session_id);
    if (!target) co_return;
    std::string data(reinterpret_cast<const char*>(input.bytes.data()), input.bytes.size());
    const session::SessionHandle handle = *target;
    co_await handle.input(std::move(data));
  }

  asio::awaitable<void> resize_view(ombrel_proto::Resize& resize) {
    auto found = resolve_view(views, resize.session_id, resize.view_id);
    if (!found) co_return;
    co_await found->first.resize(found->second, resize.cols, resize.rows, static_cast<std::uint8_t>(resize.mode));
  }

  asio::awaitable<void> run_request(ombrel_proto::Request& request) {
    if (request.kind() == ombrel_proto::RequestKind::Attach && live_views() >= kMaxViews) {
      std::string message = fmt::format("too many views on this connection ({} at most)", kMaxViews);
      co_await queue_error(out, request.id(), std::move(message));
      co_return;
    }
    Context cx{state, conn_no, grants, local, links, out, out_length, views, streams, uploads};
    co_await handle_control(cx, std::move(request));
  }

  // A chunk of an upload under way. A chunk the upload refuses ends it, and
  // the client learns why from an error reply that no request caused (id 0).
  asio::awaitable<void> feed_upload(ombrel_proto::InboundChunk& chunk) {
    auto it = uploads.find(chunk.upload_id);
    if (it == uploads.end()) co_return;
    auto written = it->second->write_chunk(chunk.seq, chunk.bytes);
    if (!written) {
      log::warn(kConnTarget, "upload aborted on a bad chunk",
                {{"seq", chunk.seq}, {"len", chunk.bytes.size()}, {"error", written.error()}});
      auto sink = std::move(it->second);
      uploads.erase(it);
      sink->abort();
      co_await queue_error(out, 0, std::move(written.error()));
    }
  }

  // Views whose output still flows (a view of an ended session stays in the
  // map until it is detached).
  std::size_t live_views() const {
    return static_cast<std::size_t>(
        std::count_if(views.begin(), views.end(), [this](const auto& view) { return streams.contains(view.first); }));
  }

  asio::awaitable<void> refuse(ombrel_proto::Unsupported& unsupported) {
    log::info(kConnTarget, "unsupported control request — replying with an error",
              {{"id", unsupported.id}, {"op", unsupported.op}});
    std::string message = ombrel_proto::cannot_handle_message(unsupported.op);
    co_await queue_error(out, unsupported.id, std::move(message));
  }

  asio::awaitable<void> note_ignored(ombrel_proto::InboundIgnored& ignored) {
    if (ignored.op) {
      OMBREL_LOG(log::Level::debug, kConnTarget, "ignored inbound frame", {"op", static_cast<int>(*ignored.op)},
                 {"len", ignored.len});
    } else {
      OMBREL_LOG(log::Level::debug, kConnTarget, "ignored inbound frame", {"op", "none"}, {"len", ignored.len});
    }
    co_return;
  }

  // A view's stream ended (its output went straight to the writer).
  asio::awaitable<Next> forward_output(ViewItem& batch) {
    if (batch.ended && streams.contains(batch.view)) streams.ended(batch.view);
    co_return Next::go_on;
  }

  // The sessions changed: a fresh list, unless this connection made the
  // change and answered it itself.
  asio::awaitable<Next> push_sessions(const Notice& notice) {
    if (notice.message && *notice.message == conn_no) co_return Next::go_on;
    ++push_counter;
    asio::co_spawn(ex, sessions_push(state, out, sessions_mark, push_counter, mail_default(state)), asio::detached);
    co_return Next::go_on;
  }

  asio::awaitable<Next> push_recent(const Notice& notice) {
    const std::uint64_t generation = notice.message ? *notice.message : state.recent->generation.load();
    asio::co_spawn(ex, recent_push(state, out, recent_mark, generation), asio::detached);
    co_return Next::go_on;
  }

  // The settings changed: the new ones, unless this connection changed
  // them and had its reply.
  asio::awaitable<Next> push_settings(const Notice& notice) {
    if (notice.message && *notice.message == conn_no) co_return Next::go_on;
    co_await push_runner_settings(state, out, grants, local);
    co_return Next::go_on;
  }

  // A runner-wide event; missed events are not resent.
  asio::awaitable<Next> send_event(const Text& text) {
    if (!text.message) co_return Next::go_on;
    Message message = event_text_frame(*text.message);
    co_return co_await out.send_frame(std::move(message)) ? Next::go_on : Next::close;
  }

  // A peer silent for too long is gone; one that is not gets a ping.
  asio::awaitable<Next> check_idle() {
    if (Clock::now() - *last_read > idle_timeout) {
      log::info(kConnTarget, "connection idle > IDLE_TIMEOUT — closing (peer gone)");
      co_return Next::close;
    }
    OutMessage ping{OutMessage::Kind::Ping, {}};
    co_return co_await out.send(std::move(ping)) ? Next::go_on : Next::close;
  }
};

}  // namespace

std::optional<std::pair<session::SessionHandle, session::ViewId>> resolve_view(
    const Views& views, const session::SessionId& session, const std::optional<session::ViewId>& view) {
  if (view) {
    auto it = views.find(*view);
    if (it != views.end() && it->second.session_id == session) return std::make_pair(it->second.handle, it->first);
  }
  for (const auto& [vid, v] : views) {
    if (v.session_id == session) return std::make_pair(v.handle, vid);
  }
  return std::nullopt;
}

asio::awaitable<void> handle_conn(std::shared_ptr<Link> link, state::RunnerState state,
                                  std::shared_ptr<CodecCell> codec, ClientKind kind, ConnOptions options) {
  auto ex = co_await asio::this_coro::executor;
  bound_allocator();

  // Opening.
  const bool local = kind != ClientKind::remote;
  const bool idle_checks = kind != ClientKind::owner;
  const config::Grants grants = state.settings->grants_for(local);
  const auto links = state.links;
  const std::uint64_t conn_no = CONN_SEQ.fetch_add(1);

  auto changes = shared_receiver(state.changes.subscribe());
  auto recent = shared_receiver(state.recent->sender.subscribe());
  auto sessions_mark = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto recent_mark = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto settings = shared_receiver(state.settings->changed.subscribe());
  auto signals = shared_receiver(state.events.subscribe());

  auto [out, out_rx] = make_outbound();
  auto writer_queue = std::make_shared<OutboundReceiver>(std::move(out_rx));
  auto write_gate = std::make_shared<WriteGate>(ex);
  write_gate->plain = !(codec && codec->codec);
  write_gate->queue = writer_queue;
  asio::co_spawn(ex,
                 ombrel_config_common::logging::Watched("runner ws writer",
                                                        writer_task(link, writer_queue, codec, write_gate)),
                 asio::detached);

  std::function<std::size_t()> out_length = [writer_queue] {
    return *writer_queue ? writer_queue->size() : std::size_t{0};
  };

  auto [inbox, inbox_rx] = async::make_queue<Item>(kInboxSlots);
  auto last_read = std::make_shared<Clock::time_point>(Clock::now());
  link->on_control = [last_read] { *last_read = Clock::now(); };
  auto ticker = std::make_shared<asio::steady_timer>(ex);

  OutboundSender view_out = out;
  Connection conn{.ex = ex,
                  .state = std::move(state),
                  .codec = std::move(codec),
                  .local = local,
                  .grants = grants,
                  .links = links,
                  .conn_no = conn_no,
                  .out = std::move(out),
                  .out_length = std::move(out_length),
                  .views = {},
                  .streams = ConnViewStreams(ex, std::move(view_out), inbox, link, write_gate),
                  .uploads = {},
                  .sessions_mark = std::move(sessions_mark),
                  .recent_mark = std::move(recent_mark),
                  .push_counter = 0,
                  .last_read = last_read,
                  .idle_timeout = options.idle_timeout};

  auto gate = std::make_shared<ReadGate>(ex);
  gate->type_now = [&conn](std::string& frame) { return conn.type_now(frame); };
  // The reader ends last, once the link is closed; by then what the link
  // read is freed.
  asio::co_spawn(ex, forward_reads(link, inbox, last_read, gate), [gate](std::exception_ptr) {
    if (gate->total >= kTrimAfter) give_back_memory();
  });
  asio::co_spawn(ex, forward_broadcast(changes, inbox, [](Notice n) -> Item { return ChangeItem{std::move(n)}; }),
                 asio::detached);
  asio::co_spawn(ex, forward_broadcast(recent, inbox, [](Notice n) -> Item { return RecentItem{std::move(n)}; }),
                 asio::detached);
  asio::co_spawn(ex, forward_broadcast(settings, inbox, [](Notice n) -> Item { return SettingsItem{std::move(n)}; }),
                 asio::detached);
  asio::co_spawn(ex, forward_broadcast(signals, inbox, [](Text t) -> Item { return SignalItem{std::move(t)}; }),
                 asio::detached);
  if (idle_checks) asio::co_spawn(ex, forward_ticks(ticker, options.tick, inbox), asio::detached);
  inbox.reset();  // the forwarders hold the only senders

  // The loop: one item at a time, until the client goes or an item ends
  // the connection.
  for (;;) {
    auto next = inbox_rx.try_receive();
    if (!next) next = co_await inbox_rx.receive();
    if (!next) break;
    const bool read = std::holds_alternative<ReadItem>(*next);
    const std::size_t size = read ? std::get<ReadItem>(*next).read.bytes.size() : 0;
    const Next after = co_await conn.handle(*next);
    next.reset();
    if (read) {
      --gate->pending;
      gate->held -= size;
      if (size > 0) gate->room.ring();
    }
    if (after == Next::close) break;
  }
  // The reader may outlive the loop: it no longer types into the views.
  gate->type_now = nullptr;
  ++gate->pending;
  gate->held = 0;
  gate->room.ring();

  // Ending: views first (sessions keep running), then uploads, then the
  // writer; then everything else.
  for (auto& [vid, v] : conn.views) {
    co_await v.handle.detach(vid);
    conn.streams.remove(vid);
  }
  conn.views.clear();
  if (!conn.uploads.empty()) {
    log::warn(kConnTarget, "connection closed mid-upload — aborting in-flight transfers",
              {{"count", conn.uploads.size()}});
    for (auto& [id, sink] : conn.uploads) sink->abort();
    conn.uploads.clear();
  }
  writer_queue->reset();
  OMBREL_LOG(log::Level::debug, kConnTarget, "connection closed (detach all, NEVER kill)");

  conn.streams.clear();
  inbox_rx.reset();
  changes->reset();
  recent->reset();
  settings->reset();
  signals->reset();
  ticker->cancel();
  conn.out.reset();
  link->on_control = nullptr;
  link->close();
}

}  // namespace ombrel_runner::ws::conn
