// The runner's client connection, each beside its reference measured in the
// same run:
//   routing a Stdin frame; decoding an attach request  vs  nlohmann::json::parse
//   forwarding 32 KiB Stdout frames                    vs  a plain Beast server
//   keystroke to echo through the connection           vs  a bare forkpty echo,
//                                                          a one-thread relay of the same frames
//                                                          and tmux with an attached client
//   `cat` of a large file through 1 or 4 views         vs  a bare forkpty reader (tmux: BM_Tmux)
//   100 idle sessions with a view each: wake-ups and CPU while nothing happens
//   building a sessions push of 100 sessions
// The keystroke cases count context switches per key (every thread that
// sleeps and is woken counts one): the whole process's, and those of every
// thread but the client's, the hops among the server's threads.
// The connections are real WebSocket links over AF_UNIX sockets.
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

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
    auto d = scratch_dir("ws");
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
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// The process's context switches so far (voluntary and forced, every thread).
double switches_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// The times the process's threads other than the calling one (the client's)
// went to sleep, from each thread's own count of its voluntary switches: the
// hops among the server's threads, whatever else loads the machine (a thread
// preempted is not counted). A thread that ends meanwhile takes its count
// with it.
double switches_of_others() {
  const std::string self = std::to_string(::gettid());
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) sum += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return sum;
}

struct Switches {
  double process = switches_self();
  double others = switches_of_others();
};

// Context switches per key, from a count taken before the keys: the whole
// process's and those of the threads that serve the keys.
void report_switches(benchmark::State& state, const Switches& before) {
  if (state.iterations() == 0) return;
  const Switches after;
  const auto keys = static_cast<double>(state.iterations());
  state.counters["switches_per_key"] = (after.process - before.process) / keys;
  state.counters["server_switches_per_key"] = (after.others - before.others) / keys;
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
  const Switches switches;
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
  report_switches(state, switches);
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
  const Switches switches;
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
  report_switches(state, switches);
  report_percentiles(state, us);
}
BENCHMARK(BM_WsKeystrokeEchoBareForkpty)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The reference of the same protocol: one thread that accepts the link,
// runs `cat` in a pseudo-terminal and relays Stdin frames to it and what it
// prints back as Stdout frames, waiting on both with poll. No queues, no
// other thread: the least a server of these frames can do.
void relay_main(local::acceptor* acceptor) {
  for (;;) {
    local::socket socket(acceptor->get_executor());
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    if (ec) return;
    websocket::stream<local::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) continue;
    ws.binary(true);
    ws.auto_fragment(false);
    RawPty pty({"cat"});
    std::string out(25 + 65536, '\0');
    std::uint64_t seq = 0;
    beast::flat_buffer in;
    for (bool open = true; open;) {
      pollfd fds[2] = {{ws.next_layer().native_handle(), POLLIN, 0}, {pty.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) break;
      if (fds[0].revents) {
        in.clear();
        ws.read(in, ec);
        if (ec) break;
        const std::string m = beast::buffers_to_string(in.data());
        if (m.size() > 25 && m[0] == '\x01' && ::write(pty.fd, m.data() + 25, m.size() - 25) < 0) break;
      }
      if (fds[1].revents) {
        const auto n = ::read(pty.fd, out.data() + 25, 65536);
        if (n <= 0) break;
        out[0] = '\0';
        ++seq;
        for (int i = 0; i < 8; ++i) out[17 + i] = static_cast<char>(seq >> (56 - 8 * i));
        ws.write(asio::buffer(out.data(), 25 + static_cast<std::size_t>(n)), ec);
        open = !ec;
      }
    }
  }
}

void BM_WsKeystrokeEchoRelay(benchmark::State& state) {
  static const fs::path path = [] {
    const auto p = bench_dir() / "relay.sock";
    fs::remove(p);
    static asio::io_context relay_io;
    auto* acceptor = new local::acceptor(relay_io, local::endpoint(p.string()));
    std::thread(relay_main, acceptor).detach();
    return p;
  }();
  Client c(path);
  std::vector<double> us;
  const std::string key = stdin_frame(ombrel_config_common::Uuid{}, "a");
  const Switches switches;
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
  report_switches(state, switches);
  report_percentiles(state, us);
}
BENCHMARK(BM_WsKeystrokeEchoRelay)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The reference of a terminal multiplexer: tmux (no configuration, no
// status line) runs `cat`; a tmux client attached in a pseudo-terminal of
// ours gets the key and shows its echo. Its switches count only this
// process's (tmux runs in processes of its own).
void BM_WsKeystrokeEchoTmux(benchmark::State& state) {
  const std::string sock = "ombrel-bench-keys-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  if (std::system((tmux + "new-session -d -s k -x 80 -y 24 cat \\; set -g status off").c_str()) != 0) {
    state.SkipWithError("tmux did not run");
    return;
  }
  {
    ::setenv("TERM", "xterm-256color", 1);
    RawPty client({"tmux", "-L", sock, "-f", "/dev/null", "attach", "-t", "k"});
    char buf[65536];
    // The client's first screen, until it has been quiet for a while.
    for (;;) {
      pollfd p{client.fd, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) break;
      if (::read(client.fd, buf, sizeof buf) <= 0) break;
    }
    std::vector<double> us;
    const Switches switches;
    for (auto _ : state) {
      const auto start = Clock::now();
      if (::write(client.fd, "a", 1) != 1) break;
      for (bool seen = false; !seen;) {
        const auto n = ::read(client.fd, buf, sizeof buf);
        if (n <= 0) break;
        seen = std::memchr(buf, 'a', static_cast<std::size_t>(n)) != nullptr;
      }
      const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      us.push_back(t);
      state.SetIterationTime(t / 1e6);
    }
    report_switches(state, switches);
    report_percentiles(state, us);
  }
  std::system((tmux + "kill-server 2>/dev/null").c_str());
}
BENCHMARK(BM_WsKeystrokeEchoTmux)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- cat of a large file ---------------------------------------------------------------

// What one view's client got of a `cat`: the bytes of output, the frames it
// missed (gaps in the sequence numbers) and whether the session's end came.
// The session may tell of its program's exit before the last of the output
// it still holds, so the read goes on after the exit until the `expected`
// bytes came (or a frame was missed). A link that stays silent for kSilence
// ends the read instead of hanging it.
struct CatView {
  std::uint64_t bytes = 0, missed = 0, frames = 0;
  bool ended = false, stalled = false;
};

// Attaches `c` to session `sid` for reading and typing; the sequence number
// of the last output before the view, which `read_cat` starts from.
std::uint64_t attach_for_cat(Client& c, const std::string& sid, std::uint64_t id) {
  const json att =
      c.ask({{"op", "attach"}, {"id", id}, {"session_id", sid}, {"label", "c"}, {"kind", "cli"}, {"access", "rw"}});
  return att.value("next_seq", std::uint64_t{1}) - 1;
}

CatView read_cat(Client& c, std::uint64_t last_seq, std::uint64_t expected) {
  constexpr auto kSilence = std::chrono::milliseconds(10000);
  CatView v;
  for (;;) {
    const auto m = c.next_within(kSilence);
    if (!m) {
      v.stalled = true;
      return v;
    }
    if (m->size() >= 25 && (*m)[0] == '\0') {
      v.bytes += m->size() - 25;
      ++v.frames;
      std::uint64_t seq = 0;
      for (int i = 17; i < 25; ++i) seq = (seq << 8) | static_cast<unsigned char>((*m)[i]);
      if (seq > last_seq + 1) v.missed += seq - last_seq - 1;
      last_seq = seq;
    }
    if (!m->empty() && (*m)[0] == '\x02' && m->find(R"("ev":"exit")") != std::string::npos) v.ended = true;
    if (v.ended && (v.bytes >= expected || v.missed > 0)) return v;
  }
}

// `cat` of the workload (plain, SGR log, TUI redraws) through 1 or 4 views,
// each on a link of its own read by a thread of its own as fast as it can.
// The counters are those of the slowest view's client.
void BM_WsCatFile(benchmark::State& state) {
  const auto file = workload(static_cast<int>(state.range(0)));
  const int views = static_cast<int>(state.range(1));
  ::setenv("BENCH_FILE", file.c_str(), 1);
  auto& r = runner();
  std::uint64_t bytes = 0, missed = 0, ended = 0, stalled = 0, frames = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < views; ++i) clients.push_back(std::make_unique<Client>(r.socket));
    const json spawned = clients[0]->ask({{"op", "spawn"}, {"id", 1}, {"session_type", "catfile"}});
    const std::string sid = spawned["session_id"];
    const auto id = *ombrel_config_common::Uuid::parse(sid);
    std::vector<std::uint64_t> seqs;
    for (auto& c : clients) seqs.push_back(attach_for_cat(*c, sid, 2));
    std::vector<CatView> got(static_cast<std::size_t>(views));
    const std::uint64_t expected = fs::file_size(file);
    const auto start = Clock::now();
    clients[0]->send(stdin_frame(id, "\n"));
    std::vector<std::thread> readers;
    for (int i = 1; i < views; ++i)
      readers.emplace_back([&, i] {
        got[static_cast<std::size_t>(i)] =
            read_cat(*clients[static_cast<std::size_t>(i)], seqs[static_cast<std::size_t>(i)], expected);
      });
    got[0] = read_cat(*clients[0], seqs[0], expected);
    for (auto& t : readers) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bytes = got[0].bytes;
    frames = got[0].frames;
    bool all_ended = true;
    for (const auto& v : got) {
      bytes = std::min(bytes, v.bytes);
      missed += v.missed;
      stalled += v.stalled ? 1 : 0;
      all_ended = all_ended && v.ended;
    }
    if (all_ended) ++ended;
    Client killer(r.socket);  // the links that went silent are given up
    killer.ask({{"op", "kill"}, {"id", 3}, {"session_id", sid}});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["missed_frames"] = static_cast<double>(missed);
  // Of the first view, in the last run: fewer, larger frames leave room.
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["ended"] = static_cast<double>(ended);
  state.counters["stalled"] = static_cast<double>(stalled);
}
BENCHMARK(BM_WsCatFile)
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->ArgNames({"workload", "views"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WsCatFileBareForkpty(benchmark::State& state) {
  const auto file = workload(static_cast<int>(state.range(0)));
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
BENCHMARK(BM_WsCatFileBareForkpty)->DenseRange(0, 2)->ArgName("workload")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// `cat` of the plain workload in 4 sessions at once, all started by one
// connection (as the hub's one link starts every session of the desktop),
// each viewed by a client of its own read by a thread of its own. The bytes
// per second are those of the four together.
void BM_WsCatFileFourSessions(benchmark::State& state) {
  constexpr std::size_t kSessions = 4;
  const auto file = workload(0);
  ::setenv("BENCH_FILE", file.c_str(), 1);
  const std::uint64_t expected = fs::file_size(file);
  auto& r = runner();
  std::uint64_t missed = 0, stalled = 0, n = 0;
  for (auto _ : state) {
    Client starter(r.socket);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<ombrel_config_common::Uuid> ids;
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 0; i < kSessions; ++i) {
      const json spawned = starter.ask({{"op", "spawn"}, {"id", ++n}, {"session_type", "catfile"}});
      const std::string sid = spawned["session_id"];
      ids.push_back(*ombrel_config_common::Uuid::parse(sid));
      clients.push_back(std::make_unique<Client>(r.socket));
      seqs.push_back(attach_for_cat(*clients.back(), sid, ++n));
    }
    std::vector<CatView> got(kSessions);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kSessions; ++i) clients[i]->send(stdin_frame(ids[i], "\n"));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < kSessions; ++i)
      readers.emplace_back([&, i] { got[i] = read_cat(*clients[i], seqs[i], expected); });
    for (auto& t : readers) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& v : got) {
      missed += v.missed;
      stalled += v.stalled ? 1 : 0;
    }
    for (const auto& id : ids) starter.ask({{"op", "kill"}, {"id", ++n}, {"session_id", id.to_string()}});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected * kSessions) * state.iterations());
  state.counters["missed_frames"] = static_cast<double>(missed);
  state.counters["stalled"] = static_cast<double>(stalled);
}
BENCHMARK(BM_WsCatFileFourSessions)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 100 idle sessions -------------------------------------------------------------------

// 100 sessions whose programs wait for input, each with a view on one link,
// then a quiet second: the process's context switches and CPU time in it
// (the benchmark's own thread sleeps once). Nothing happens, so nothing
// should wake.
void BM_WsIdleSessions100(benchmark::State& state) {
  auto& r = runner();
  Client c(r.socket);
  std::vector<std::string> ids;
  std::uint64_t n = 10;
  for (int i = 0; i < 100; ++i) {
    const json spawned = c.ask({{"op", "spawn"}, {"id", ++n}, {"session_type", "cat"}});
    const std::string sid = spawned["session_id"];
    ids.push_back(sid);
    c.ask({{"op", "attach"}, {"id", ++n}, {"session_id", sid}, {"label", "i"}, {"kind", "cli"}, {"access", "rw"}});
  }
  // What the spawns set off (first output, timers of the start) settles.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double switches = 0, cpu = 0;
  for (auto _ : state) {
    const double s0 = switches_self(), c0 = cpu_seconds_self();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    switches = switches_self() - s0;
    cpu = cpu_seconds_self() - c0;
  }
  state.counters["switches_per_s"] = switches;
  state.counters["cpu_ms_per_s"] = cpu * 1e3;
  for (const auto& sid : ids) c.ask({{"op", "kill"}, {"id", ++n}, {"session_id", sid}});
}
BENCHMARK(BM_WsIdleSessions100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
