// Test side of client links: a WebSocket client over a real AF_UNIX socket
// (Beast, on its own io_context driven by the calling thread), a runner
// serving a socket in a temporary folder, and frame builders written by hand
// from the frame layouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/uuid.hpp"
#include "runner/launch/cli.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/conn.hpp"

namespace ombrel_runner::test {

using namespace std::chrono_literals;

// One message the client received.
struct Received {
  bool binary = true;
  std::string bytes;
};

class WsClient {
 public:
  // Connects and upgrades. With `answer` false the client never reads on
  // its own, so the server's pings go unanswered (a silent peer).
  explicit WsClient(const std::filesystem::path& socket, bool answer = true);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one binary message; false when the link failed.
  bool send(std::string_view frame);
  // Sends a request as a Control frame and waits for the reply carrying its
  // id (skipping what comes before); the reply's JSON. No reply within the
  // limit fails the test and gives null.
  nlohmann::json ask(std::uint64_t id, std::string_view request, std::chrono::milliseconds limit = 30000ms);
  // The same, the id read from the request.
  nlohmann::json ask(const nlohmann::json& request, std::chrono::milliseconds limit = 30000ms);
  // The next message within the limit; none on time-out or when the link
  // ended (then `ended()` is true).
  std::optional<Received> next(std::chrono::milliseconds limit = 30000ms);
  // The next message satisfying `pred`, skipping the others (kept in `skipped`).
  std::optional<Received> until(const std::function<bool(const Received&)>& pred,
                                std::chrono::milliseconds limit = 30000ms);
  // Reads until the link ends or the limit passes; true when it ended.
  bool wait_end(std::chrono::milliseconds limit = 30000ms);
  bool ended() const;
  // The code of the peer's close message; 0 when none came.
  int close_code() const;
  // Without any WebSocket processing (no pong is ever sent): reads raw
  // bytes until the peer closes or the limit passes; true when it closed.
  // `seen` counts the raw bytes that arrived (pings included).
  bool silent_wait_end(std::chrono::milliseconds limit, std::size_t* seen = nullptr);
  int pings() const;
  std::vector<Received> skipped;
  // Every message in the order it arrived, whoever read it.
  std::vector<Received> arrived;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A runner with its state and a socket served in a temporary folder; its
// io_context runs on two threads until the end of the test.
class TestRunner {
 public:
  // With `codec`, every link is an encrypted one with a codec made by it.
  // `adjust` may change the built state before the socket is served (a
  // test's own sessions map or plugin manager, say).
  explicit TestRunner(cli::Resolved config = cli::Resolved::for_ardu(),
                      ws::conn::ClientKind kind = ws::conn::ClientKind::local, ws::conn::ConnOptions options = {},
                      std::function<std::unique_ptr<ws::conn::NoiseCodec>()> codec = nullptr,
                      const std::function<void(state::RunnerState&)>& adjust = nullptr);
  ~TestRunner();

  const std::filesystem::path& socket() const { return socket_; }
  state::RunnerState& state() { return state_; }
  boost::asio::io_context& io() { return *io_; }
  // Runs a coroutine on the runner's context and waits for it.
  void run(std::function<boost::asio::awaitable<void>()> body);

 private:
  boost::asio::io_context* io_;  // never destroyed: session threads may outlive a test
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::filesystem::path socket_;
  state::RunnerState state_;
};

// A Resolved with one session type per (id, program, args).
cli::Resolved resolved_with(std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> types);

// Frames, by hand.
std::string control(std::string_view json);
std::string stdin_frame(const ombrel_config_common::Uuid& session, std::string_view data);
std::string resize_frame(std::string_view json);
// The kind byte and the JSON of a Control or Event frame.
bool is_control(const Received& r);
bool is_event(const Received& r);
bool is_stdout(const Received& r);
// The "id" and "op" of a reply frame (none when it is not one).
std::optional<std::uint64_t> reply_id(const Received& r);
std::string reply_op(const Received& r);
// The JSON after the kind byte (throws when it is not JSON).
nlohmann::json body(const Received& r);
// The sequence number of an Output frame.
std::uint64_t seq_of(const Received& r);
// A session id's 16 bytes, as frames carry it.
std::string id_bytes(const std::string& sid);
// An upload chunk frame: kind, upload id, sequence number, data.
std::string chunk_frame(const ombrel_config_common::Uuid& upload, std::uint64_t seq, std::string_view data);
// How many log lines contain `needle`.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle);

}  // namespace ombrel_runner::test
