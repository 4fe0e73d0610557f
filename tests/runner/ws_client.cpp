/*
 * Drives a WebSocket link from both ends within one test process. The client makes progress only
 * while a test thread sits in one of its blocking calls: run_until turns its private context,
 * completed reads fill the inbox, and next, until and ask take messages out of it. The runner end
 * has its own context on two threads, builds its state there and then accepts links until its
 * destructor closes the acceptor. The remaining functions build and take apart frames, whose first
 * byte is the kind. Clients should be gone before their runner is destroyed, because its
 * destructor waits up to ten seconds for connections to wind down.
 */
#include "ws_client.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/frame.hpp"
#include "runner/ws/ws_link.hpp"
#include "support.hpp"

namespace ombrel_runner::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;

// Completion handlers run inside run_until, on the thread that called the client, so these fields
// need no lock.
struct WsClient::Impl {
  // Declared before ws, which is built from it and has to be destroyed before it.
  asio::io_context ioc;
  websocket::stream<local::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<Received> inbox;
  // True while an async_read is outstanding. Beast allows one at a time on a stream, so arm does
  // nothing then.
  bool reading = false;
  // Set by the first read that fails, a close by the peer included, and not cleared again: the
  // client does not read after that.
  bool ended = false;
  int pings = 0;

  // Starts a read that starts the next one when it completes, so one call keeps messages coming
  // for as long as the context is run. Beast answers pings as part of these reads, so no pong goes
  // out between the client's blocking calls either.
  void arm() {
    if (reading || ended) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        ended = true;
        return;
      }
      inbox.push_back({ws.got_binary(), beast::buffers_to_string(buffer.data())});
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer.clear();
      arm();
    });
  }
  // Runs the context until `done` or the limit.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work stays stopped, and run_one_for would return at once without
      // running anything started since.
      if (ioc.stopped()) ioc.restart();
      // One handler at a time, so that `done` is looked at after each and nothing more runs once
      // it holds.
      ioc.run_one_for(deadline - std::chrono::steady_clock::now());
    }
  }
};

WsClient::WsClient(const std::filesystem::path& socket, bool answer) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(local::endpoint(socket.string()));
  impl_->ws.handshake("runner", "/");
  impl_->ws.binary(true);
  // 1,048,576 bytes; a larger message fails the read and so ends the link for this client.
  impl_->ws.read_message_max(1 << 20);
  // Beast calls this only from within a read, so pings are counted only while one is armed and the
  // context runs.
  impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++impl_->pings;
  });
  if (answer) impl_->arm();
}

// Drops the socket without a closing handshake, so the peer sees the link break off. The
// error_code overload keeps the destructor from throwing.
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsClient::send(std::string_view frame) {
  bool done = false;
  bool ok = false;
  impl_->ws.binary(true);
  impl_->ws.async_write(asio::buffer(frame.data(), frame.size()), [&](beast::error_code ec, std::size_t) {
    done = true;
    ok = !ec;
  });
  // An armed read goes on during this wait, so messages may land in the inbox before send returns.
  impl_->run_until([&] { return done; }, 30000ms);
  return ok;
}

nlohmann::json WsClient::ask(std::uint64_t id, std::string_view request, std::chrono::milliseconds limit) {
  EXPECT_TRUE(send(control(request))) << request;
  // reply_id gives nullopt for anything but a reply, and nullopt never equals an id, so events and
  // output are passed over.
  auto r = until([&](const Received& m) { return reply_id(m) == id; }, limit);
  if (!r) {
    ADD_FAILURE() << "no reply to " << request;
    return nullptr;
  }
  return nlohmann::json::parse(r->bytes.substr(1));
}

nlohmann::json WsClient::ask(const nlohmann::json& request, std::chrono::milliseconds limit) {
  return ask(request.at("id").get<std::uint64_t>(), request.dump(), limit);
}

// Looks at the inbox before `ended`, so messages that came in ahead of the end are still handed
// out, one per call. Arms reading even for a client made with `answer` false, which is then no
// longer silent.
std::optional<Received> WsClient::next(std::chrono::milliseconds limit) {
  impl_->arm();
  impl_->run_until([&] { return !impl_->inbox.empty() || impl_->ended; }, limit);
  if (impl_->inbox.empty()) return std::nullopt;
  Received r = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  // Recorded when taken, so what still waits in the inbox is not in `arrived` yet.
  arrived.push_back(r);
  return r;
}

std::optional<Received> WsClient::until(const std::function<bool(const Received&)>& pred,
                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One deadline covers the whole search: with a limit of 100 ms and 60 ms spent on skipped
    // messages, next gets 40. Less than a millisecond rounds down to 0 and gives up, even if a
    // message is waiting in the inbox.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto r = next(left);
    if (!r) return std::nullopt;
    if (pred(*r)) return r;
    skipped.push_back(std::move(*r));
  }
}

// The end shows only as a failed read, so reading has to go on; messages that arrive meanwhile
// stay in the inbox for next.
bool WsClient::wait_end(std::chrono::milliseconds limit) {
  impl_->arm();
  impl_->run_until([&] { return impl_->ended; }, limit);
  return impl_->ended;
}

bool WsClient::ended() const { return impl_->ended; }

int WsClient::close_code() const { return static_cast<int>(impl_->ws.reason().code); }

// Takes bytes straight from the descriptor, behind Beast's back, so it is meant for a client that
// has no read armed; the stream can't be read as WebSocket messages afterwards.
bool WsClient::silent_wait_end(std::chrono::milliseconds limit, std::size_t* seen) {
  const int fd = impl_->ws.next_layer().native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t total = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as the peer
    // having closed.
    if (n <= 0) {
      if (seen) *seen = total;
      return true;
    }
    total += static_cast<std::size_t>(n);
  }
  if (seen) *seen = total;
  return false;
}
int WsClient::pings() const { return impl_->pings; }

// --- the runner --------------------------------------------------------------

namespace {

// Runs detached, so everything is taken by value and lives in the coroutine's frame. A failed
// accept_local ends this link alone.
asio::awaitable<void> serve_one_sealed(local::socket socket, state::RunnerState st, ws::conn::ClientKind kind,
                                       ws::conn::ConnOptions options, std::shared_ptr<ws::conn::CodecCell> cell) {
  auto link = co_await ws::conn::accept_local(std::move(socket), /*encrypted=*/true);
  if (!link) co_return;
  co_await ws::conn::handle_conn(std::move(*link), std::move(st), std::move(cell), kind, options);
}

// The acceptor is only referenced: TestRunner closes it and joins the threads before destroying
// it.
asio::awaitable<void> serve_sealed(local::acceptor& acceptor, state::RunnerState st, ws::conn::ClientKind kind,
                                   ws::conn::ConnOptions options,
                                   std::function<std::unique_ptr<ws::conn::NoiseCodec>()> make) {
  for (;;) {
    // The context runs on two threads; a strand per link keeps that link's handlers from running
    // at the same time.
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers the error as a value, so closing the acceptor ends the loop quietly.
    if (ec) co_return;
    auto cell = std::make_shared<ws::conn::CodecCell>();
    // A fresh codec for each link, so that no two share cipher state.
    cell->codec = make();
    asio::co_spawn(strand, serve_one_sealed(std::move(socket), st, kind, options, std::move(cell)), asio::detached);
  }
}

}  // namespace

TestRunner::TestRunner(cli::Resolved config, ws::conn::ClientKind kind, ws::conn::ConnOptions options,
                       std::function<std::unique_ptr<ws::conn::NoiseCodec>()> codec,
                       const std::function<void(state::RunnerState&)>& adjust)
    : io_(new asio::io_context) {
  // Kept reachable for the whole process: session threads may still post
  // to it after the test, and what it holds is not a leak.
  static auto* contexts = new std::vector<asio::io_context*>;
  contexts->push_back(io_);
  static TempDir dir;  // one per test process
  ::setenv("OMBREL_HOME", (dir.path() / "state").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (dir.path() / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (dir.path() / "codex").c_str(), 1);
  socket_ = dir.path() / ("runner-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000) + ".sock");
  // A runner destroyed earlier may have left a file of this name, and binding to an existing path
  // fails.
  std::filesystem::remove(socket_);

  // Keeps run() from returning while nothing is queued; it has to exist before the threads start.
  work_.emplace(io_->get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([io = io_] { io->run(); });
  auto built = asio::co_spawn(*io_, state::RunnerState::build(std::move(config)), asio::use_future);
  state_ = built.get();
  // Comes before either serving coroutine is given the state.
  if (adjust) adjust(state_);

  auto listening = ws::conn::listen_local(io_->get_executor(), socket_);
  if (!listening) throw std::runtime_error("cannot listen: " + listening.error());
  acceptor_ = std::make_unique<local::acceptor>(std::move(*listening));
  if (codec) {
    asio::co_spawn(*io_, serve_sealed(*acceptor_, state_, kind, options, std::move(codec)), asio::detached);
  } else {
    asio::co_spawn(*io_, ws::conn::serve_local(*acceptor_, state_, kind, options), asio::detached);
  }
}

TestRunner::~TestRunner() {
  std::promise<void> closed;
  // The handler refers to locals of this destructor, so the wait below must not be left out.
  asio::post(acceptor_->get_executor(), [&] {
    beast::error_code ec;
    acceptor_->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  // Let the connections wind down (their clients are gone), then stop
  // whatever still waits.
  work_.reset();
  std::promise<void> drained;
  // Waits on `drained` rather than sleeping, so a quick wind-down does not cost the full ten
  // seconds. When the time runs out, stop() makes run() return and the joins below succeed.
  std::thread watcher([&, f = drained.get_future()]() mutable {
    if (f.wait_for(10s) != std::future_status::ready) io_->stop();
  });
  for (auto& t : threads_) t.join();
  drained.set_value();
  watcher.join();
}

// Blocking here also keeps `body` alive, which a coroutine made from a capturing lambda needs
// until it finishes. An exception from the coroutine is rethrown to the caller.
void TestRunner::run(std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(*io_, body(), asio::use_future).get();
}

cli::Resolved resolved_with(std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> types) {
  cli::Resolved r = cli::Resolved::for_ardu();
  for (auto& [id, program, args] : types) {
    config::SessionTypeDef t;
    t.id = id;
    t.program = program;
    t.args = args;
    // Added behind whatever session types for_ardu already put there.
    r.session_types.push_back(std::move(t));
  }
  return r;
}

std::string control(std::string_view json) { return "\x03" + std::string(json); }

// The kind byte, 16 id bytes and 8 zero bytes where seq_of finds the number in an Output frame:
// data starts at offset 25, so "ls" makes a frame of 27 bytes.
std::string stdin_frame(const ombrel_config_common::Uuid& session, std::string_view data) {
  std::string f(1, '\x01');
  f.append(reinterpret_cast<const char*>(session.bytes.data()), 16);
  f.append(8, '\0');
  f.append(data);
  return f;
}

std::string resize_frame(std::string_view json) { return "\x04" + std::string(json); }

bool is_control(const Received& r) { return r.binary && !r.bytes.empty() && r.bytes[0] == '\x03'; }
bool is_event(const Received& r) { return r.binary && !r.bytes.empty() && r.bytes[0] == '\x02'; }
// 25 is 1 kind byte + 16 id bytes + 8 sequence bytes, so seq_of can read any frame accepted here,
// even one without data.
bool is_stdout(const Received& r) { return r.binary && r.bytes.size() >= 25 && r.bytes[0] == '\x00'; }

std::optional<std::uint64_t> reply_id(const Received& r) {
  if (!is_control(r)) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so counts
  // as no reply. An "id" that is present has to be a number, or get throws.
  auto j = nlohmann::json::parse(r.bytes.substr(1), nullptr, false);
  if (!j.is_object() || !j.contains("id")) return std::nullopt;
  return j["id"].get<std::uint64_t>();
}

std::string reply_op(const Received& r) {
  if (!is_control(r)) return {};
  auto j = nlohmann::json::parse(r.bytes.substr(1), nullptr, false);
  if (!j.is_object() || !j.contains("op")) return {};
  return j["op"].get<std::string>();
}

nlohmann::json body(const Received& r) { return nlohmann::json::parse(r.bytes.substr(1)); }

// Reads bytes 17 to 24, highest first: six zeros, then 1 and 2, give 1 * 256 + 2 = 258. The frame
// must hold 25 bytes. Without the cast a byte of 0xff could be sign-extended and set all the
// higher bits.
std::uint64_t seq_of(const Received& r) {
  std::uint64_t seq = 0;
  for (int i = 17; i < 25; ++i) seq = (seq << 8) | static_cast<unsigned char>(r.bytes[i]);
  return seq;
}

// `sid` must be a valid UUID text, since the parse result is used unchecked.
std::string id_bytes(const std::string& sid) {
  const auto id = *ombrel_config_common::Uuid::parse(sid);
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), 16);
}

// Takes its header from ombrel_proto's own writer, unlike stdin_frame, so it follows that layout
// when it changes.
std::string chunk_frame(const ombrel_config_common::Uuid& upload, std::uint64_t seq, std::string_view data) {
  std::string f(ombrel_proto::HEADER_LEN, '\0');
  ombrel_proto::write_stream_header(f.data(), ombrel_proto::FrameKind::UploadChunk, upload, seq);
  f.append(data);
  return f;
}

// Counts lines, not occurrences: a line holding the needle twice counts once, and an empty needle
// matches every line.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace ombrel_runner::test
