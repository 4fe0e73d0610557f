/*
 * Runs one control client's session as a coroutine. `control_pump` subscribes to the bus, sends
 * the start, then spawns feeders that put client items, bus events and, for WebSocket links, ticks
 * into one queue, which its loop handles one at a time. The detached feeders may outlive the
 * pump's frame, so edge, receiver, timer and last-seen time are held by shared pointers. Client
 * frames go to `handle_client_frame`, whose refusals return to that client, while a stored
 * workspace goes out through the bus.
 */
#include "hub/control/session.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/queue.hpp"
#include "common/logging.hpp"
#include "hub/workspace.hpp"

namespace ombrel_hub_engine::control {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
namespace logging = ombrel_config_common::logging;
using Clock = std::chrono::steady_clock;
using client_edge::ClientEdge;
using client_edge::EdgeRecv;

asio::awaitable<bool> send_event(ClientEdge& edge, const ControlEvent& event) {
  co_return co_await edge.send(event_frame(event));
}

// Each document is read on the blocking pool, so the read does not hold up the session's strand. A
// read that fails still produces an event, built from a default document, and the first failed
// send stops the rest.
asio::awaitable<bool> send_workspace(ClientEdge& edge, const app::App& app, const std::optional<std::string>& user) {
  if (!user) co_return true;
  for (const auto name : workspace::kDocNames) {
    // Built outside the co_await: g++ 12 may destroy a capturing temporary twice there.
    auto job = [u = *user, n = std::string(name)] { return workspace::get(u, n); };
    auto read = co_await async::BlockingPool::try_run(&app.blocking(), std::move(job));
    workspace::StoredWorkspace doc = read ? std::move(*read) : workspace::StoredWorkspace{};
    OMBREL_LOG(logging::Level::debug, kTarget, "workspace baseline sent", {"user", *user}, {"doc", name},
               {"version", doc.version}, {"bytes", doc.workspace.size()});
    Workspace event{.owner = *user, .name = std::string(name), .version = doc.version,
                    .workspace = std::move(doc.workspace)};
    if (!co_await send_event(edge, event)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> send_exposure(ClientEdge& edge, const app::App& app) {
  const auto pair = app.settings().current();
  HubExposure event{.hub_id = std::nullopt,
                    .version = app.settings().version(),
                    .allow_remote_runners = pair.allow_remote_runners,
                    .advertise = pair.advertise,
                    .persisted = true,
                    .hub_key = app.hub_key()};
  co_return co_await send_event(edge, event);
}

namespace {

// Serves both the start and the recovery after a lag, so each part is a full state rather than a
// change. The first failed send skips the remaining parts.
asio::awaitable<bool> send_start(ClientEdge& edge, const app::App& app, const std::optional<std::string>& user) {
  auto snapshot = co_await app.snapshot();
  const ControlEvent event(std::move(snapshot));
  if (!co_await send_event(edge, event)) co_return false;
  if (!co_await send_workspace(edge, app, user)) co_return false;
  co_return co_await send_exposure(edge, app);
}

// Refusals and failures here are only logged; the client gets no answer. The checks come before
// the job, so an unknown name or an oversized text never reaches the store.
asio::awaitable<void> put_workspace(const std::string& user, PutWorkspace put, const app::App& app) {
  if (!workspace::known_doc(put.name)) {
    logging::event(logging::Level::warn, kTarget,
                   fmt::format("workspace put for {} rejected: unknown document name (len={})", user,
                               put.name.size()));
    co_return;
  }
  if (put.workspace.size() > kWorkspaceCap) {
    logging::event(logging::Level::warn, kTarget,
                   fmt::format("workspace put for {}/{} rejected: {} bytes > {} cap", user, put.name,
                               put.workspace.size(), kWorkspaceCap));
    co_return;
  }
  const std::uint64_t base = put.base_version;
  // The text is moved because it is not needed again, but the name is copied: the log lines and
  // the broadcast below still read `put.name`.
  auto job = [user, name = put.name, base, text = std::move(put.workspace)] {
    return workspace::put(user, name, base, text);
  };
  auto ran = co_await async::BlockingPool::try_run(&app.blocking(), std::move(job));
  // Two layers of failure: the outer result tells whether the job ran to its end, the inner one is
  // what `workspace::put` itself reported.
  if (!ran) {
    logging::event(logging::Level::warn, kTarget,
                   fmt::format("workspace put task for {}/{} panicked: {}", user, put.name, ran.error().message));
    co_return;
  }
  if (!*ran) {
    logging::event(logging::Level::warn, kTarget,
                   fmt::format("workspace put for {}/{} failed: {}", user, put.name, ran->error().message));
    co_return;
  }
  auto stored = std::move(**ran);
  OMBREL_LOG(logging::Level::debug, kTarget, "workspace put", {"user", user}, {"doc", put.name},
             {"base_version", base}, {"stored_version", stored.version}, {"accepted", stored.version > base});
  // What the store returned is broadcast, not the text the client sent, and also when `accepted`
  // is false. The sender's own session gets it the same way, through its subscription.
  app.bus().send(Workspace{.owner = user, .name = std::move(put.name), .version = stored.version,
                           .workspace = std::move(stored.workspace)});
}

struct Tick {};

// What wakes a session: a bus event, an item from the client, a tick. All
// three arrive through one queue, so nothing is lost to a race between two
// waits: with `a || b`, a message taken by the losing side is dropped.
using Input = std::variant<ControlBus::Received, EdgeRecv, Tick>;

// Reads the client's items into the session's inputs; the end of the client
// closes them.
asio::awaitable<void> read_client(std::shared_ptr<ClientEdge> edge, async::QueueSender<Input> inputs,
                                  std::shared_ptr<std::atomic<Clock::rep>> last_seen) {
  for (;;) {
    auto item = co_await edge->recv();
    // Noted before the item is queued, so a client still counts as heard from while its item waits
    // for a busy session. Relaxed order is enough, as no other data is published through this
    // value.
    last_seen->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (item.kind == EdgeRecv::Kind::End) break;
    if (!co_await inputs.send(Input{std::move(item)})) break;
  }
  inputs.close();
}

// Forwards the bus into the session's inputs. The session resets the
// receiver when it ends, on the same strand: a receive parked then ends as
// "closed", and the forwarder looks at the receiver again only after that.
asio::awaitable<void> forward_bus(std::shared_ptr<ControlBus::Receiver> events, async::QueueSender<Input> inputs) {
  while (*events) {
    auto received = co_await events->receive();
    // The closed result is queued before the forwarder stops, since the session's loop ends on
    // seeing it.
    const bool closed = received.kind == ControlBus::Received::Kind::closed;
    if (!co_await inputs.send(Input{std::move(received)}) || closed) break;
  }
}

// Puts a tick into the inputs every `period`, skipping the ones missed while
// the session was busy; the session cancels the timer when it ends.
asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer, Clock::duration period,
                           async::QueueSender<Input> inputs) {
  // Deadlines stay on a fixed grid. With a period of 20 s from time 0 and the first tick stuck at
  // the queue until 65 s, the wait for 40 s returns at once, `next` moves to 80 s, and one late
  // tick stands for the missed ones.
  auto next = Clock::now() + period;
  for (;;) {
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto now = Clock::now();
    while (next <= now) next += period;
    if (!co_await inputs.send(Input{Tick{}})) break;
  }
}

}  // namespace

asio::awaitable<std::optional<ControlEvent>> handle_client_frame(const std::optional<std::string>& user,
                                                                 bool loopback, bool read_only,
                                                                 ombrel_proto::Bytes frame, const app::App& app) {
  if (frame.empty() || frame[0] != static_cast<std::uint8_t>(ombrel_proto::FrameKind::ControlHello))
    co_return std::nullopt;
  const std::string_view body(reinterpret_cast<const char*>(frame.data()) + 1, frame.size() - 1);
  auto message = read_control_hello(body);
  if (!message) co_return std::nullopt;

  if (auto* put = std::get_if<PutWorkspace>(&*message)) {
    if (user) co_await put_workspace(*user, std::move(*put), app);
    co_return std::nullopt;
  }
  if (auto* change = std::get_if<SetHubExposure>(&*message)) {
    // The order decides which cause is reported: a view-only client that is also not on loopback
    // reads `view_only`. A request naming a hub is refused whichever hub it names, and
    // `apply_exposure` runs only past these three checks.
    if (read_only) co_return HubExposureRejected{rejection::ViewOnly{}};
    if (!loopback) co_return HubExposureRejected{rejection::NotLoopback{}};
    if (change->hub_id) co_return HubExposureRejected{rejection::ForeignHub{}};
    auto refused = co_await app.apply_exposure(change->base_version, change->allow_remote_runners,
                                               change->advertise);
    if (refused) co_return HubExposureRejected{std::move(*refused)};
  }
  co_return std::nullopt;  // hello: nothing to do
}

asio::awaitable<void> control_pump(app::App app, ClientEdge own_edge, app::ControlOptions options) {
  auto edge = std::make_shared<ClientEdge>(std::move(own_edge));
  auto events = std::make_shared<ControlBus::Receiver>(app.bus().subscribe());
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);

  const bool ticking = edge->is_websocket();
  auto last_seen = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  if (ticking) {
    edge->on_control([last_seen] {
      last_seen->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    });
  }

  bool client_gone = false;
  if (co_await send_start(*edge, app, options.user)) {
    const auto ex = co_await asio::this_coro::executor;
    // Room for one input: a feeder waits while the session is busy, so bus events pile up in the
    // subscription's ring instead of here.
    auto [inputs_tx, inputs] = async::make_queue<Input>(1);
    asio::co_spawn(ex, read_client(edge, inputs_tx, last_seen), asio::detached);
    asio::co_spawn(ex, forward_bus(events, inputs_tx), asio::detached);
    // Sending the start may have taken long; without this fresh mark that time would count as
    // silence at the first tick.
    last_seen->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (ticking) asio::co_spawn(ex, tick(timer, options.tick, inputs_tx), asio::detached);
    inputs_tx = {};  // the three feeders hold the only senders

    for (;;) {
      auto input = co_await inputs.receive();
      if (!input) {
        // An empty receive means `read_client` closed the queue, so the link needs no end marker
        // below.
        client_gone = true;
        break;
      }
      if (auto* received = std::get_if<ControlBus::Received>(&*input)) {
        using Kind = ControlBus::Received::Kind;
        if (received->kind == Kind::closed) break;
        if (received->kind == Kind::lagged) {
          if (!co_await send_start(*edge, app, options.user)) break;
          continue;
        }
        const auto& event = **received->message;
        if (const auto* doc = std::get_if<Workspace>(&event)) {
          // A session without a user skips workspace events altogether.
          if (!options.user || *options.user != doc->owner) continue;
        }
        if (!co_await send_event(*edge, event)) break;
      } else if (auto* item = std::get_if<EdgeRecv>(&*input)) {
        if (item->kind != EdgeRecv::Kind::Frame) continue;
        auto answer = co_await handle_client_frame(options.user, options.loopback, options.read_only,
                                                   item->frame, app);
        if (answer && !co_await send_event(*edge, *answer)) break;
      } else {
        // With a 20 s tick and a 50 s limit, a client silent since time 0 is pinged at 20 s and 40
        // s and dropped at 60 s, the first tick past the limit.
        const Clock::time_point seen{Clock::duration(last_seen->load(std::memory_order_relaxed))};
        if (Clock::now() - seen > options.idle) {
          logging::event(logging::Level::info, kTarget, "control client idle > IDLE_TIMEOUT — closing");
          break;
        }
        if (!co_await edge->ping()) break;
      }
    }
  }
  timer->cancel();
  events->reset();
  // The desktop's queues get the end marker. A WebSocket client is cut off
  // without the close handshake, which would wait for an answer that a
  // silent client never sends.
  if (!client_gone && !ticking) co_await edge->close();
  // Runs on each way out of the loop, also after a failed start.
  edge->shutdown();
}

}  // namespace ombrel_hub_engine::control
