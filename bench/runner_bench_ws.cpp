// The runner's client connection, each beside its reference measured in the
// same run:
//   routing a Stdin frame; decoding an attach request  vs  nlohmann::json::parse
//   forwarding 32 KiB Stdout frames                    vs  a plain Beast server
//   keystroke to echo through the connection           vs  a bare forkpty echo
//   `cat` of a large file through the connection       vs  a bare forkpty reader
//   building a sessions push of 100 sessions
// The connections are real WebSocket links over AF_UNIX sockets.
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runner/pty/doorbell.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/demux.hpp"
#include "runner/ws/lists.hpp"
#include "runner/ws/ws_link.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::size_t kFrame = 32 * 1024;
constexpr int kFramesPerRound = 256;

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("ombrel-bench-ws-" + std::to_string(::getpid()));
    fs::create_directories(d / "home");
    ::setenv("OMBREL_HOME", (d / "state").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (d / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (d / "codex").c_str(), 1);
    return d;
  }();
  return dir;
}

// --- routing and decoding -------------------------------------------------------

void BM_WsRouteStdin(benchmark::State& state) {
  std::string frame(1, '\x01');
  frame.append(16, '\x11');
  frame.append(8, '\0');
  frame += "a";
  const ombrel_proto::Bytes bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  for (auto _ : state) benchmark::DoNotOptimize(ws::demux::route_inbound(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WsRouteStdin);

const std::string kAttachJson =
    R"({"op":"attach","id":2,"session_id":"01234567-89ab-7def-8123-456789abcdef","label":"e2e","kind":"cli",)"
    R"("access":"rw","since_seq":12345,"client_tab":"tab-7","client_load":1700000000000})";

void BM_WsDecodeAttach(benchmark::State& state) {
  const std::string frame = "\x03" + kAttachJson;
  const ombrel_proto::Bytes bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  for (auto _ : state) benchmark::DoNotOptimize(ws::demux::route_inbound(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WsDecodeAttach);

void BM_WsNlohmannParseAttach(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(kAttachJson));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WsNlohmannParseAttach);

// --- a runner serving a socket ------------------------------------------------------

Runner& runner() {
  static Runner* r = [] {
    const auto dir = bench_dir();
    auto config = cli::Resolved::for_ardu();
    config::SessionTypeDef cat;
    cat.id = "cat";
    cat.program = "cat";
    config.session_types.push_back(cat);
    config::SessionTypeDef file;
    file.id = "catfile";
    file.program = "sh";
    file.args = {"-c", "stty raw -echo; read x; exec cat \"$BENCH_FILE\""};
    config.session_types.push_back(file);
    return &serve_runner(config, dir / "runner.sock");
  }();
  return *r;
}

std::string stdin_frame(const ombrel_config_common::Uuid& id, std::string_view data) {
  std::string f(1, '\x01');
  f.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  f.append(8, '\0');
  f.append(data);
  return f;
}

// --- output forwarding -------------------------------------------------------------

// A session stand-in: answers the attach and the size, then writes
// kFramesPerRound ready Stdout frames into the view's queue, waiting for room.
asio::awaitable<void> frame_source(session::TaskEnds ends, std::string frame) {
  const Chunk shared(frame);
  while (auto c = co_await ends.commands.receive()) {
    if (auto* size = std::get_if<session::cmd::GetSize>(&*c)) {
      size->reply.send(session::Size{80, 24});
    } else if (auto* a = std::get_if<session::cmd::Attach>(&*c)) {
      session::AttachAnswer answer;
      answer.view_id = ombrel_config_common::Uuid::v7();
      a->reply.send(answer);
      auto queue = std::move(a->queue);
      // As the session does (it never waits), with a short pause while the
      // queue is full so that no frame is lost.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < kFramesPerRound;) {
        const auto r = queue.try_send(ws::conn::ViewMessage{ws::conn::ViewMessage::Kind::Frame, shared});
        if (r == ombrel_config_common::async::TrySend::closed) break;
        if (r == ombrel_config_common::async::TrySend::sent) {
          ++i;
          continue;
        }
        pause.expires_after(std::chrono::microseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  }
}

void BM_WsStdoutForward(benchmark::State& state) {
  auto& r = runner();
  const auto id = ombrel_config_common::Uuid::v7();
  std::string frame(kFrame, 'x');
  frame[0] = 0;
  std::memcpy(frame.data() + 1, id.bytes.data(), 16);
  auto bell = std::make_shared<Doorbell>(io().get_executor());
  auto [handle, ends] = session::new_handle(id, bell, session::Activity::Running);
  asio::co_spawn(io(), frame_source(std::move(ends), frame), asio::detached);
  asio::co_spawn(
      io(),
      [&r, h = handle]() -> asio::awaitable<void> {
        auto lock = co_await r.state.sessions->mutex.lock();
        r.state.sessions->map.insert_or_assign(h.session_id, h);
      },
      asio::use_future)
      .get();
  Client c(r.socket);
  std::uint64_t n = 1;
  for (auto _ : state) {
    const json reply = c.ask({{"op", "attach"}, {"id", ++n}, {"session_id", id.to_string()}, {"label", "b"},
                              {"kind", "cli"}, {"access", "rw"}});
    for (int got = 0; got < kFramesPerRound;) {
      if (c.next().size() == kFrame) ++got;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_WsStdoutForward)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: a Beast server that writes the same frames on a go message.
asio::awaitable<void> plain_server(local::acceptor& acceptor, std::string frame) {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    websocket::stream<local::socket> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    ws.binary(true);
    ws.auto_fragment(false);  // as the runner's links
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buffer.clear();
      for (int i = 0; i < kFramesPerRound; ++i) co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
    }
  }
}

void BM_WsStdoutPlainBeast(benchmark::State& state) {
  static local::acceptor* acceptor = [] {
    const auto path = bench_dir() / "plain.sock";
    fs::remove(path);
    auto* a = new local::acceptor(io(), local::endpoint(path.string()));
    std::string frame(kFrame, 'x');
    frame[0] = 0;
    asio::co_spawn(io(), plain_server(*a, frame), asio::detached);
    return a;
  }();
  (void)acceptor;
  Client c(bench_dir() / "plain.sock");
  for (auto _ : state) {
    c.send("g");
    for (int got = 0; got < kFramesPerRound;) {
      if (c.next().size() == kFrame) ++got;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_WsStdoutPlainBeast)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- keystroke to echo ------------------------------------------------------------------

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_WsKeystrokeEcho(benchmark::State& state) {
  auto& r = runner();
  Client c(r.socket);
  const json spawned = c.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "cat"}});
  const std::string sid = spawned["session_id"];
  const auto id = *ombrel_config_common::Uuid::parse(sid);
  c.ask({{"op", "attach"}, {"id", 2}, {"session_id", sid}, {"label", "k"}, {"kind", "cli"}, {"access", "rw"}});
  std::vector<double> us;
  const std::string key = stdin_frame(id, "a");
  for (auto _ : state) {
    const auto start = Clock::now();
    c.send(key);
    for (;;) {
      const std::string m = c.next();
      if (!m.empty() && m[0] == '\0' && m.find('a', 25) != std::string::npos) break;
    }
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  report_percentiles(state, us);
  c.ask({{"op", "kill"}, {"id", 3}, {"session_id", sid}});
}
BENCHMARK(BM_WsKeystrokeEcho)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A child in a pseudo-terminal, read directly.
struct RawPty {
  int fd = -1;
  pid_t pid = -1;
  explicit RawPty(std::vector<std::string> argv) {
    winsize ws{24, 80, 0, 0};
    pid = ::forkpty(&fd, nullptr, nullptr, &ws);
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~RawPty() {
    ::close(fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void BM_WsKeystrokeEchoBareForkpty(benchmark::State& state) {
  RawPty pty({"cat"});
  std::vector<double> us;
  char buf[4096];
  for (auto _ : state) {
    const auto start = Clock::now();
    if (::write(pty.fd, "a", 1) != 1) break;
    for (bool seen = false; !seen;) {
      const auto n = ::read(pty.fd, buf, sizeof buf);
      if (n <= 0) break;
      seen = std::memchr(buf, 'a', static_cast<std::size_t>(n)) != nullptr;
    }
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_WsKeystrokeEchoBareForkpty)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- cat of a large file ---------------------------------------------------------------

// Counts what the client got: the bytes of output, the frames it missed
// (gaps in the sequence numbers) and whether the session's end came. A link
// that stays silent for kSilence ends the iteration instead of hanging it.
void BM_WsCatFile(benchmark::State& state) {
  constexpr auto kSilence = std::chrono::milliseconds(10000);
  const auto file = workload(0);
  ::setenv("BENCH_FILE", file.c_str(), 1);
  auto& r = runner();
  std::uint64_t bytes = 0, missed = 0, ended = 0, stalled = 0;
  for (auto _ : state) {
    std::optional<Client> c(std::in_place, r.socket);
    const json spawned = c->ask({{"op", "spawn"}, {"id", 1}, {"session_type", "catfile"}});
    const std::string sid = spawned["session_id"];
    const auto id = *ombrel_config_common::Uuid::parse(sid);
    const json att =
        c->ask({{"op", "attach"}, {"id", 2}, {"session_id", sid}, {"label", "c"}, {"kind", "cli"}, {"access", "rw"}});
    std::uint64_t last_seq = att.value("next_seq", std::uint64_t{1}) - 1;
    const auto start = Clock::now();
    c->send(stdin_frame(id, "\n"));
    bytes = 0;
    bool got_end = false;
    for (;;) {
      const auto m = c->next_within(kSilence);
      if (!m) {
        ++stalled;
        break;
      }
      if (m->size() >= 25 && (*m)[0] == '\0') {
        bytes += m->size() - 25;
        std::uint64_t seq = 0;
        for (int i = 17; i < 25; ++i) seq = (seq << 8) | static_cast<unsigned char>((*m)[i]);
        if (seq > last_seq + 1) missed += seq - last_seq - 1;
        last_seq = seq;
      }
      if (!m->empty() && (*m)[0] == '\x02' && m->find(R"("ev":"exit")") != std::string::npos) {
        got_end = true;
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (got_end) ++ended;
    if (!got_end) c.emplace(r.socket);  // the silent link is given up
    c->ask({{"op", "kill"}, {"id", 3}, {"session_id", sid}});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["missed_frames"] = static_cast<double>(missed);
  state.counters["ended"] = static_cast<double>(ended);
  state.counters["stalled"] = static_cast<double>(stalled);
}
BENCHMARK(BM_WsCatFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WsCatFileBareForkpty(benchmark::State& state) {
  const auto file = workload(0);
  ::setenv("BENCH_FILE", file.c_str(), 1);
  std::vector<char> buf(32 * 1024);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    RawPty pty({"sh", "-c", "stty raw -echo; exec cat \"$BENCH_FILE\""});
    bytes = 0;
    for (;;) {
      const auto n = ::read(pty.fd, buf.data(), buf.size());
      if (n <= 0) break;
      bytes += static_cast<std::uint64_t>(n);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WsCatFileBareForkpty)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- a sessions push of 100 sessions ------------------------------------------------------

void BM_WsSessionsPush100(benchmark::State& state) {
  auto& r = runner();
  static std::vector<session::SessionHandle> keep;  // their command queues stay open
  auto bell = std::make_shared<Doorbell>(io().get_executor());
  std::vector<session::SessionHandle> added;
  for (int i = 0; i < 100; ++i) {
    auto [h, ends] = session::new_handle(ombrel_config_common::Uuid::v7(), bell, session::Activity::Waiting);
    h.session_type = "claude";
    h.cwd = "/home/user/project-" + std::to_string(i);
    h.conversation = ombrel_config_common::Uuid::v4().to_string();
    added.push_back(h);
    keep.push_back(h);
    static std::vector<session::TaskEnds> ends_kept;
    ends_kept.push_back(std::move(ends));
  }
  asio::co_spawn(
      io(),
      [&]() -> asio::awaitable<void> {
        auto lock = co_await r.state.sessions->mutex.lock();
        r.state.sessions->map.clear();
        for (auto& h : added) r.state.sessions->map.insert_or_assign(h.session_id, h);
      },
      asio::use_future)
      .get();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frames = asio::co_spawn(io(), ws::conn::sessions_list(r.state, 0, ws::conn::MailDefault::Unset),
                                 asio::use_future)
                      .get();
    bytes = 0;
    for (auto& f : frames) bytes += f.size();
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  asio::co_spawn(
      io(),
      [&]() -> asio::awaitable<void> {
        auto lock = co_await r.state.sessions->mutex.lock();
        r.state.sessions->map.clear();
      },
      asio::use_future)
      .get();
}
BENCHMARK(BM_WsSessionsPush100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
