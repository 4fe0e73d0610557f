/*
 * Carries one link from its already read first line until both halves of the socket are shut. Two
 * feeder tasks put the client's bytes and the kick into one queue, LineReader cuts that into
 * lines, and Connection::handle acts on them one at a time until it returns false. Replies go into
 * the writer's queue, which a task of its own drains to the socket. Session calls run detached, so
 * the reader goes on meanwhile, and calls with the same reference can share one result. At the end
 * the feeders are awaited before the session is released, and the writer is awaited before the
 * sockets are closed.
 */
#include "runner/endpoint/link/serve.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/async/oneshot.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "connector/answer.hpp"
#include "connector/bus_call.hpp"
#include "connector/line_debug.hpp"
#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/endpoint/link/provider.hpp"
#include "runner/endpoint/serve_connection.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint::link {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
namespace wire = ombrel_connector::wire;
namespace cbus = ombrel_connector::bus;

namespace {

// Answers a call when the link has no mail session, and also when the runner has no bus.
constexpr std::string_view kNotMailText = "refused: this connection does not take the session's mail";

// The result is a view into the caller's text, which must outlive it. Lines from LineReader still
// carry their line feed, and this takes it off before parsing.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

wire::Line welcome_of(wire::Welcome w) { return wire::Line(std::in_place_index<wire::kWelcome>, std::move(w)); }

// An `answer` line that refuses a call with `text` (also its reason).
wire::Line refused_answer(std::string ref, std::string text) {
  // The text is copied here before the next statement moves it, so value and line carry the same
  // words, a "refused: " prefix included.
  nlohmann::json value = {{"result", "refused"}, {"reason", text}};
  return wire::Line(std::in_place_index<wire::kAnswer>, wire::Answer{std::move(ref), std::move(value), std::move(text)});
}

// Writes the queued lines in order until the queue ends or a write fails.
asio::awaitable<void> writer_task(async::QueueReceiver<std::string> queue, std::shared_ptr<LocalSocket> out,
                                  std::shared_ptr<Outbox> box) {
  std::string batch;
  for (;;) {
    // Waits for the first item only; an empty result means the queue has ended and nothing is left
    // to write.
    auto item = co_await queue.receive();
    if (!item) break;
    batch = std::move(*item);
    // Reported as the text leaves the queue, before the socket has taken it.
    written(*box, batch.size());
    // What else is queued already leaves in the same write.
    while (batch.size() < 256 * 1024) {
      // Does not wait, so a lone line goes out at once. The size is tested before appending, so a
      // batch may pass 256 KiB by up to the length of its last item.
      auto more = queue.try_receive();
      if (!more) break;
      written(*box, more->size());
      batch += *more;
    }
    // The buffer only points at the batch, which therefore must not change until the write ends.
    // As a tuple the error comes back as a value and ends the loop instead of throwing.
    auto [ec, n] = co_await asio::async_write(*out, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
  }
}

// Reads the client's bytes into the link's inputs until the client's end,
// a failed read, or the inputs closing. The connection ends the reading by
// shutting the socket's receiving side, which wakes a read with the end.
//
// Each input is a named value awaited in a statement of its own: g++ 12
// destroys a temporary twice when it is built inside a co_await that sits in
// a condition.
asio::awaitable<void> read_client(LocalSocket& socket, async::QueueSender<LinkInput> inputs) {
  std::string chunk(8192, '\0');
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Bytes are passed on before the error is looked at, so that data arriving together with an
    // error is kept.
    if (n > 0) {
      // The substring is a copy, which lets the next read reuse the chunk.
      LinkInput bytes{LinkInput::Kind::Bytes, chunk.substr(0, n)};
      const bool taken = co_await inputs.send(std::move(bytes));
      if (!taken) co_return;
    }
    if (ec) {
      // The two ends differ for LineReader: after Eof it still gives out a last line without a
      // line feed, after Failed it drops what it holds.
      LinkInput end{ec == asio::error::eof ? LinkInput::Kind::Eof : LinkInput::Kind::Failed, {}};
      co_await inputs.send(std::move(end));
      co_return;
    }
  }
}

// Passes the link's kick into its inputs; ends when the kick's queue closes.
asio::awaitable<void> forward_kick(async::QueueReceiver<char> kicked, async::QueueSender<LinkInput> inputs) {
  // One kick is enough, since the reader stops at the first. An empty result means serve_link
  // closed the queue while ending.
  const auto kick = co_await kicked.receive();
  if (!kick) co_return;
  LinkInput kicked_input{LinkInput::Kind::Kick, {}};
  co_await inputs.send(std::move(kicked_input));
}

// Runs `task` on `ex`; `done` hears when it ended, however it ended.
async::OneshotReceiver<bool> spawn_watched(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto [tx, rx] = async::make_oneshot<bool>();
  // The handler ignores the exception, so a task that threw counts as ended like any other and
  // whoever awaits the receiver is still woken.
  asio::co_spawn(ex, std::move(task),
                 [tx = std::make_shared<async::OneshotSender<bool>>(std::move(tx))](std::exception_ptr) {
                   tx->send(true);
                 });
  // The move must be written out: a structured binding is not moved implicitly on return.
  return std::move(rx);
}

// One bus call of a session: the answer shared by the calls of the same
// reference within 10 minutes, computed once.
asio::awaitable<CallSlot::Filled> compute_call(std::shared_ptr<bus::Bus> bus, session::SessionId session,
                                               const wire::Call& call, std::uint64_t now) {
  using cbus::Answer;
  // A request that does not read is answered as failed before the bus is touched.
  auto req = cbus::read_req(call.req);
  if (!req) {
    Answer failed{Answer::Failed{cbus::not_a_bus_request(req.error())}};
    const std::string line = "failed: " + std::get<Answer::Failed>(failed.value).reason;
    co_return CallSlot::Filled{cbus::to_value(failed), line};
  }
  Answer answer;
  auto facts = co_await bus->reconcile();
  const auto mailbox = bus->mailbox_id(session);
  if (!mailbox) {
    answer = Answer{Answer::Refused{"this session has no mailbox on the bus"}};
  } else if (auto running = bus->call_status(session, *req)) {
    // When the bus gives a status for this request, that is the answer and the request is not
    // acted on again.
    answer = std::move(*running);
  } else {
    ombrel_proto::Chain chain;
    {
      // The registry handle ends with this block, so it is not held across the await below.
      auto r = bus->registry();
      chain = bus::model::turn_chain(*r, *mailbox, call.cause);
    }
    auto prepared = bus->by_ref(session, *req);
    answer = co_await bus->act(std::move(chain), std::move(prepared), *mailbox, facts);
  }
  const cbus::Req& asked = *req;
  // The line is passed as a function of the answer, so that it can be rendered for the answer
  // fit_call settles on.
  auto fitted = cbus::fit_call(std::move(answer), [&](const Answer& a) { return a.line(asked, now); });
  co_return CallSlot::Filled{std::move(fitted.value), std::move(fitted.line)};
}

// The call that gets a fresh slot computes the result; others with the same reference skip to the
// wait. Two calls with reference "r1" arriving together thus cause one computation, yet both push
// an answer and both give back their place in the busy count. Arguments are taken by value because
// the task runs detached and can outlast the handler that started it.
asio::awaitable<void> session_call(std::shared_ptr<Links> links, std::shared_ptr<bus::Bus> bus,
                                   session::SessionId session, wire::Call call, LineSender writer,
                                   std::shared_ptr<std::atomic<int>> busy) {
  const std::uint64_t now = ombrel_config_common::epoch_ms_now();
  auto [slot, fresh] = links->call_slot(session, call.reference, now);
  if (fresh) {
    auto cell = bus->record_call(session, call.reference);
    CallSlot::Filled filled;
    // An exception becomes a failed answer. If it escaped, the slot would stay unfilled for the
    // calls waiting on it, and the busy count would not be lowered.
    try {
      filled = co_await compute_call(bus, session, call, now);
    } catch (const std::exception& e) {
      cbus::Answer failed{cbus::Answer::Failed{e.what()}};
      filled = CallSlot::Filled{cbus::to_value(failed), std::string("failed: ") + e.what()};
    }
    // Must come before the next line, which moves the result away.
    bus->answer_call(cell, filled.value);
    slot->fill.send(std::move(filled));
  }
  // The current value is read before waiting, as the slot may be filled already. When the wait
  // reports false, no value will come and the loop stops.
  auto watch = slot->filled;
  std::optional<CallSlot::Filled> got = watch.get();
  while (!got) {
    if (!co_await watch.changed()) break;
    got = watch.get();
  }
  // Lowered before the empty result is checked, so the place is given back in either case. It
  // pairs with the increment in Connection::handle.
  busy->fetch_sub(1);
  if (!got) co_return;
  writer.push(wire::Line(std::in_place_index<wire::kAnswer>,
                         wire::Answer{std::move(call.reference), std::move(got->value), std::move(got->line)}));
}

// What one link knows about its client. A link is a session's or a provider's, not both at once: a
// provider's hello is refused while a session is introduced, and once a provider is set its lines
// no longer reach the session cases.
struct Connection {
  std::shared_ptr<Links> links;
  std::uint64_t conn = 0;
  std::optional<pid_t> pid;
  std::optional<std::uint64_t> accepted_ticks;
  LineSender writer;
  std::optional<Introduced> introduced;
  std::optional<ProviderConn> provider;
  // Shared because detached calls still lower it when the Connection, a local of serve_link, may
  // be gone.
  std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);

  // Acts on one line; false ends the link.
  asio::awaitable<bool> handle(std::string_view text) {
    auto parsed = wire::parse(trimmed(text));
    if (!parsed) {
      // Before an introduction an unreadable line ends the link with a closing welcome. Afterwards
      // it is only skipped, so one bad line does not cost the client its link.
      if (!introduced && !provider) {
        writer.push(welcome_of(closing_line(parsed.error())));
        co_return false;
      }
      log::debug(kLinkTarget, "link: a line that does not read, ignored", {{"conn", conn}, {"error", parsed.error()}});
      co_return true;
    }
    wire::Line& line = *parsed;
    // The provider is not unset again, so from its acceptance on the link stays a provider's until
    // it ends.
    if (provider) co_return co_await on_provider_line(links, conn, *provider, std::move(line), writer);
    switch (line.index()) {
      case wire::kHello: {
        auto& hello = std::get<wire::kHello>(line);
        if (hello.kind == wire::HelloKind::Provider) {
          if (introduced) {
            writer.push(welcome_of(closing_line("a session's connection is not a provider's")));
            co_return false;
          }
          auto taken = provider_hello(*links, conn, hello, pid, writer);
          if (!taken) {
            writer.push(welcome_of(closing_line(taken.error())));
            co_return false;
          }
          // No welcome is pushed here, because on acceptance the bus has already written it.
          provider = std::move(*taken);
          co_return true;
        }
        if (hello.session_id.empty()) {
          writer.push(welcome_of(closing_line("an introduction without a session id")));
          co_await links->release_session(conn, introduced);
          co_return false;
        }
        // A link may introduce itself again. The session it had is released first, and stays
        // released if the new introduction is turned down.
        co_await links->release_session(conn, introduced);
        auto welcomed = co_await links->welcome(hello, pid, conn, writer, accepted_ticks);
        if (welcomed) {
          introduced = std::move(*welcomed);
          co_return true;
        }
        log::info(kLinkTarget, "link: introduction not accepted",
                  {{"conn", conn},
                   {"session_id", hello.session_id},
                   {"reason", welcomed.error().reason},
                   {"retry", welcomed.error().retry}});
        // A refusal travels as a welcome too, with the reason and whether trying again makes
        // sense.
        auto refusal = closing_line(welcomed.error().reason);
        refusal.retry = welcomed.error().retry;
        writer.push(welcome_of(std::move(refusal)));
        co_return false;
      }
      case wire::kEnd:
        log::debug(kLinkTarget, "link: the client ended its conversation",
                   {{"conn", conn}, {"reason", std::get<wire::kEnd>(line).reason}});
        // Only the session ends here. The link stays open and may introduce another; a provider's
        // `end`, in contrast, closes its link.
        co_await links->release_session(conn, introduced);
        co_return true;
      case wire::kState:
        if (introduced) co_await links->store_report(conn, *introduced, std::move(std::get<wire::kState>(line)));
        co_return true;
      case wire::kMailTaken:
      case wire::kMailDone:
      case wire::kMailBrief:
      case wire::kMailWithdrawn: {
        const auto session = links->mail_session(conn, introduced);
        auto bus = links->bus();
        // Mail notes have no reply, so without a session or a bus they are dropped silently.
        if (!session || !bus) co_return true;
        if (line.index() == wire::kMailTaken) bus->mail_taken(*session, std::get<wire::kMailTaken>(line).id);
        if (line.index() == wire::kMailBrief) bus->mail_brief(*session, std::get<wire::kMailBrief>(line).id);
        if (line.index() == wire::kMailDone) {
          const auto& done = std::get<wire::kMailDone>(line);
          bus->mail_done(*session, done.id, done.ok);
        }
        if (line.index() == wire::kMailWithdrawn) {
          const auto& w = std::get<wire::kMailWithdrawn>(line);
          bus->mail_withdrawn(*session, w.id, w.withdrawn);
        }
        co_return true;
      }
      case wire::kCall: {
        auto& call = std::get<wire::kCall>(line);
        const auto session = links->mail_session(conn, introduced);
        auto bus = links->bus();
        if (!session || !bus) {
          writer.push(refused_answer(call.reference, std::string(kNotMailText)));
          // An introduced link survives this refusal; one without an introduction is ended.
          co_return introduced.has_value();
        }
        // The value before the increment is compared: at 15 running calls the new one becomes the
        // 16th and runs, at 16 it is refused and the count goes back down.
        if (busy->fetch_add(1) >= kSessionCallsMax) {
          busy->fetch_sub(1);
          writer.push(refused_answer(call.reference, fmt::format("refused: {} calls are being worked out already",
                                                                 kSessionCallsMax)));
          co_return true;
        }
        auto ex = co_await asio::this_coro::executor;
        // Answers may leave in another order than the calls came in; the reference in the answer
        // tells the client which call it belongs to.
        asio::co_spawn(ex, session_call(links, std::move(bus), *session, std::move(call), writer, busy),
                       asio::detached);
        co_return true;
      }
      default:
        log::debug(kLinkTarget, "link: nothing for the runner, ignored",
                   {{"conn", conn}, {"other", ombrel_config_common::debug::shown(line)}});
        co_return true;
    }
  }
};

}  // namespace

// Lines already buffered are given out before more input is awaited. From "a\nb" the first call
// returns "a\n"; "b" stays until its line feed or the client's end arrives.
asio::awaitable<LineReader::Got> LineReader::next(std::string& line, async::QueueReceiver<LinkInput>& inputs) {
  for (;;) {
    const auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      // The line feed counts: 65,535 bytes plus a line feed pass, 65,536 plus a line feed do not.
      if (nl + 1 > kLineMax) co_return Got::Over;
      line.assign(buf_, 0, nl + 1);
      buf_.erase(0, nl + 1);
      co_return Got::Line;
    }
    // Without this check a client that sends no line feed would make the buffer grow without
    // limit.
    if (buf_.size() > kLineMax) co_return Got::Over;
    if (ended_) {
      if (buf_.empty()) co_return Got::Closed;
      line = std::move(buf_);
      // A moved-from string has no promised content; clearing it makes the next call return
      // Closed.
      buf_.clear();
      co_return Got::Line;
    }
    auto input = co_await inputs.receive();
    if (!input) co_return Got::Closed;
    switch (input->kind) {
      case LinkInput::Kind::Bytes: buf_ += input->bytes; break;
      case LinkInput::Kind::Eof: ended_ = true; break;
      case LinkInput::Kind::Failed: co_return Got::Closed;
      case LinkInput::Kind::Kick: co_return Got::Kicked;
    }
  }
}

asio::awaitable<void> serve_link(Handover handed, std::optional<pid_t> pid, std::shared_ptr<Links> links) {
  auto ex = co_await asio::this_coro::executor;
  Connection c;
  c.links = links;
  c.conn = links->next_conn();
  c.pid = pid;
  c.accepted_ticks = handed.accepted_ticks;

  // The writer writes through a second descriptor of the same socket, so
  // that its writes and the reader's reads never share a socket object.
  auto out = std::make_shared<LocalSocket>(handed.socket.get_executor());
  {
    const int fd = ::dup(handed.socket.native_handle());
    boost::system::error_code ec;
    // Once assigned, the descriptor belongs to `out`, which closes it. If assigning fails it has
    // to be closed by hand.
    if (fd >= 0) out->assign(asio::local::stream_protocol(), fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0 && ec) ::close(fd);
      co_return;
    }
  }
  auto queue = make_writer_queue();
  c.writer = queue.sender;
  auto box = c.writer.box();
  auto done_rx = spawn_watched(ex, writer_task(std::move(queue.receiver), out, box));
  // Leaves c.writer as the one sender this frame keeps, so that resetting it at the end gives up
  // the frame's hold on the queue.
  queue.sender.reset();

  // The inputs: the client's bytes and the kick, through one queue.
  auto [inputs_tx, inputs] = async::make_queue<LinkInput>(1);
  // The task holds a reference to the socket in this frame, which is why its end is awaited before
  // the socket is closed.
  auto read_done = spawn_watched(ex, read_client(handed.socket, inputs_tx));
  auto kick_done = spawn_watched(ex, forward_kick(std::move(queue.kicked), inputs_tx));
  inputs_tx = {};  // the two feeders hold the only senders

  // Bytes read past the first line go ahead of anything the feeder delivers, which keeps the
  // client's order.
  LineReader reader(std::move(handed.buffered));
  bool going = co_await c.handle(handed.first_line);
  std::string line;
  while (going) {
    const auto got = co_await reader.next(line, inputs);
    if (got == LineReader::Got::Closed || got == LineReader::Got::Kicked) break;
    if (got == LineReader::Got::Over) {
      log::warn(kLinkTarget, "link: a line over the limit, connection closed", {{"conn", c.conn}});
      break;
    }
    // Ends the link without a reply, unlike a line that is valid UTF-8 but does not parse.
    if (!ombrel_config_common::is_utf8(line)) break;
    going = co_await c.handle(line);
  }
  // The feeders end: the inputs refuse what they would still send, the
  // socket's receiving side wakes a read with the end, and the kick's queue
  // closes. The writer keeps the socket's sending side until it is done.
  inputs.reset();
  ::shutdown(handed.socket.native_handle(), SHUT_RD);
  box->kick.close();
  co_await read_done.receive();
  co_await kick_done.receive();

  // The end, in order: the session, the provider's place on the bus, then
  // the writer, which writes what is queued (a link over its bytes is cut
  // off instead).
  co_await c.links->release_session(c.conn, c.introduced);
  if (c.provider) {
    // The connection number goes along because a newer link may already have taken this provider's
    // place.
    if (auto bus = c.links->bus()) bus->provider_down(c.provider->id, c.conn);
  }
  c.writer.reset();
  boost::system::error_code ignored;
  // Shutting the socket down makes a pending write fail, so the writer stops rather than waiting
  // for a client that does not read.
  if (box->over.load()) out->shutdown(LocalSocket::shutdown_both, ignored);
  co_await done_rx.receive();
  out->close(ignored);
  handed.socket.shutdown(LocalSocket::shutdown_both, ignored);
  handed.socket.close(ignored);
}

}  // namespace ombrel_runner::endpoint::link
