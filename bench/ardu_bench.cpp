// The one-process edition's join of hub and runner, beside the same hub
// dialling the same runner over 127.0.0.1 TCP with Beast, in one run.
//
// One runner and one hub serve both roads: the runner is joined in process
// as "local" (the in-memory pipe), and also serves WebSocket clients on a
// loopback port that the hub dials as its configured runner "tcp". A page's
// connection is the desktop's pair of in-process queues on the hub, opened on
// "local" or "tcp"; only the link between hub and runner differs. Each
// iteration runs both roads one after the other, so a loaded machine weighs
// on both alike; beside the wall figures each road reports the CPU time and
// the context switches (thread hops) of the whole process while it ran.
//
//   down   32 KiB Stdout frames of a session in the runner (a stand-in that
//          writes ready frames into its view, as a session does) to the
//          page's down queue: MiB/s per road and their ratio;
//   cat    `cat` of a base64 file in a real session (pseudo-terminal and
//          screen model included) to the page's down queue: MiB/s per road;
//   list   a `list` request's round trip from the page's queues: p50 and p99
//          per road and the ratio of the p50s;
//   key    one key typed into a real session running `cat` in raw mode, to its
//          echo in the client's hands: p50 and p99 and the thread hops per key
//          for each road, beside a WebSocket client of the runner's own
//          loopback port (the runner direct, no hub): the hub's share;
//   start  building hub and runner and joining them up to "wired" (the
//          desktop's hooks, a new state root), each in a new child process.
//
// Set OMBREL_BENCH_MIB for the size of the cat's file (16 MiB by default).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>

#include "ardu/wire_in_process.hpp"
#include "hub/client_edge.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/snapshot.hpp"
#include "runner/state/monitor_hooks.hpp"
#include "runner/ws/beast_link.hpp"
#include "runner/ws/ws_link.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace hub = ombrel_hub_engine;
namespace runner = ombrel_runner;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ombrel_proto::Frame;
using ombrel_proto::FrameKind;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTcpRunner = "tcp";
constexpr std::size_t kFrameBytes = 32 * 1024;
constexpr int kFramesPerRound = 256;  // 8 MiB
constexpr int kListsPerRound = 500;
constexpr std::string_view kEndMark = "#END#";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the whole process (every thread) spent so far: CPU seconds, and
// context switches (each thread that slept and was woken counts one: the
// thread hops of a road). Both say what a road costs where a loaded
// machine makes wall time noisy.
struct Spent {
  double cpu = 0, switches = 0;
  static Spent now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  }
  Spent& operator+=(const Spent& o) {
    cpu += o.cpu;
    switches += o.switches;
    return *this;
  }
  Spent operator-(const Spent& o) const { return {cpu - o.cpu, switches - o.switches}; }
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A state root and home of their own, for this process and its sessions.
fs::path set_up_home(const fs::path& t) {
  for (const char* d : {"state", "home", "claude", "codex"}) fs::create_directories(t / d);
  fs::permissions(t / "state", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("OMBREL_HOME", (t / "state").c_str(), 1);
  ::setenv("HOME", (t / "home").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (t / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (t / "codex").c_str(), 1);
  return t;
}

fs::path new_temp_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// The desktop's runtime: as many threads as cores, at least two.
struct Runtime {
  Runtime() : guard(asio::make_work_guard(io)) {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      threads.emplace_back([this] { io.run(); });
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

ombrel_ardu_core::JoinOptions desktop_join_options(asio::any_io_executor ex) {
  ombrel_ardu_core::JoinOptions options;
  runner::state::add_lifecycle_hooks(options.hooks, ex);
  runner::state::add_monitor_hooks(options.hooks, ex);
  return options;
}

// --- the runner's TCP road --------------------------------------------------

// One client of the runner on a loopback socket: the WebSocket upgrade with
// the subprotocol the hub's dial asks for, then the runner's own connection
// task on the project's Beast link, with the client kind of the in-process
// link (owner), so that only the transport differs.
asio::awaitable<void> serve_tcp_client(tcp::socket socket, runner::state::RunnerState state) {
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  const std::size_t limit = runner::ws::conn::read_message_max(false);
  ws.read_message_max(limit);
  ws.auto_fragment(false);  // as the runner's network links: one frame, one message
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
    r.set(beast::http::field::sec_websocket_protocol, "ombrel.v1");
  }));
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return;
  co_await runner::ws::conn::handle_conn(runner::ws::conn::make_beast_link(std::move(ws), limit), std::move(state),
                                         nullptr, runner::ws::conn::ClientKind::owner);
}

asio::awaitable<void> serve_tcp(std::shared_ptr<tcp::acceptor> acceptor, runner::state::RunnerState state) {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) co_return;
    asio::co_spawn(strand, serve_tcp_client(std::move(socket), state), asio::detached);
  }
}

// --- a page's connection -----------------------------------------------------

// The desktop's side of one client session of a runner, read and written
// from coroutines on the runtime.
class Page {
 public:
  Page(const hub::app::App& app, std::string_view runner_id) {
    auto [edge, near] = hub::client_edge::make_in_process();
    q_ = std::move(near);
    app.spawn_edge_a(std::move(edge), std::string(runner_id), hub::authz::SessionRole::ReadWrite);
  }
  ~Page() { q_.up.close(); }

  asio::awaitable<bool> send(Frame f) { co_return co_await q_.up.send(std::move(f)); }

  // The next frame; none once the hub ended the connection.
  asio::awaitable<std::optional<Frame>> next() {
    auto item = q_.down.try_receive();
    if (!item) item = co_await q_.down.receive();
    if (!item || !*item) co_return std::nullopt;
    co_return std::move(**item);
  }

  std::uint64_t next_id() { return ++id_; }

  // The reply to request `id`: the first Control frame whose top-level "id"
  // is it (the ids are large enough not to meet another number there).
  asio::awaitable<std::optional<std::string>> reply_to(std::uint64_t id) {
    const std::string key = "\"id\":" + std::to_string(id);
    for (;;) {
      auto f = co_await next();
      if (!f) co_return std::nullopt;
      if (f->empty() || (*f)[0] != static_cast<std::uint8_t>(FrameKind::Control)) continue;
      std::string_view text(reinterpret_cast<const char*>(f->data()) + 1, f->size() - 1);
      for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const char after = at + key.size() < text.size() ? text[at + key.size()] : '\0';
        if (after == ',' || after == '}') co_return std::string(text);
      }
    }
  }

  asio::awaitable<std::optional<nlohmann::json>> ask(nlohmann::json request) {
    const std::uint64_t id = next_id();
    request["id"] = id;
    if (!co_await send(control_frame(request.dump()))) co_return std::nullopt;
    auto text = co_await reply_to(id);
    if (!text) co_return std::nullopt;
    co_return nlohmann::json::parse(*text, nullptr, false);
  }

  static Frame control_frame(std::string_view json) {
    Frame f(1 + json.size());
    f[0] = static_cast<std::uint8_t>(FrameKind::Control);
    std::memcpy(f.data() + 1, json.data(), json.size());
    return f;
  }

  // Kind, session id, 8 bytes the client leaves zero, the input.
  static Frame stdin_frame(const ombrel_config_common::Uuid& session, std::string_view bytes) {
    Frame f(ombrel_proto::HEADER_LEN + bytes.size(), 0);
    f[0] = static_cast<std::uint8_t>(FrameKind::Stdin);
    std::memcpy(f.data() + 1, session.bytes.data(), session.bytes.size());
    std::memcpy(f.data() + ombrel_proto::HEADER_LEN, bytes.data(), bytes.size());
    return f;
  }

 private:
  hub::client_edge::InProcessClient q_;
  std::uint64_t id_ = 1'000'000;
};

// --- the rig: one runner, one hub, two roads ---------------------------------

// A stand-in session: answers what an attach asks, and for each input writes
// kFramesPerRound copies of one finished 32 KiB Stdout frame into the views
// it holds, pausing while a view's queue is full so that no frame is missed.
// Each road has one of its own: a view not read while the other road runs
// would cost its page its place in the hub's fan-out.
asio::awaitable<void> frame_writer(runner::session::TaskEnds ends, ombrel_config_common::Uuid id) {
  namespace cmd = runner::session::cmd;
  std::string frame(kFrameBytes, 'x');
  frame[0] = static_cast<char>(FrameKind::Stdout);
  std::memcpy(frame.data() + 1, id.bytes.data(), 16);
  std::memset(frame.data() + 17, 0, 8);
  const runner::Chunk chunk(std::move(frame));
  std::vector<std::pair<runner::session::ViewId, runner::ws::conn::ViewQueue>> views;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (auto c = co_await ends.commands.receive()) {
    if (auto* size = std::get_if<cmd::GetSize>(&*c)) {
      size->reply.send(runner::session::Size{80, 24});
    } else if (auto* a = std::get_if<cmd::Attach>(&*c)) {
      runner::session::AttachAnswer answer;
      answer.view_id = ombrel_config_common::Uuid::v7();
      answer.effective_size = a->size;
      views.emplace_back(answer.view_id, std::move(a->queue));
      a->reply.send(std::move(answer));
    } else if (auto* d = std::get_if<cmd::Detach>(&*c)) {
      std::erase_if(views, [&](const auto& v) { return v.first == d->view_id; });
    } else if (std::holds_alternative<cmd::Input>(*c)) {
      for (int i = 0; i < kFramesPerRound; ++i) {
        for (auto& [view, queue] : views) {
          while (!queue.is_closed() && queue.free_slots() == 0) {
            pause.expires_after(std::chrono::microseconds(50));
            co_await pause.async_wait(asio::use_awaitable);
          }
          queue.offer_frame(runner::ws::conn::ViewMessage{runner::ws::conn::ViewMessage::Kind::Frame, chunk});
        }
      }
    }
  }
}

struct Rig {
  Runtime rt;
  fs::path root;
  fs::path cat_file;
  std::uint64_t cat_bytes = 0;
  std::uint16_t runner_port = 0;  // the runner's own loopback port
  std::optional<ombrel_ardu_core::Joined> joined;
  // The stand-in session of each road.
  ombrel_config_common::Uuid writers[2] = {ombrel_config_common::Uuid::v7(), ombrel_config_common::Uuid::v7()};
  std::string error;

  Rig() {
    root = set_up_home(new_temp_folder("ombrel-ardu-bench"));
    static const fs::path folder = root;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
    make_cat_session_program();
    // The runner's loopback port is bound now, so the hub's configuration
    // can name it, but takes connections only once the runner exists: the
    // hub's dial at its build is refused at once, and its first client of
    // "tcp" dials again.
    auto acceptor = std::make_shared<tcp::acceptor>(rt.io);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor->open(at.protocol());
    acceptor->bind(at);
    runner_port = acceptor->local_endpoint().port();
    auto options = desktop_join_options(rt.io.get_executor());
    auto config = ombrel_ardu_core::in_process_hub_config();
    config.runners.push_back(hub::config::RunnerConfig{.id = std::string(kTcpRunner),
                                                       .addr = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port())});
    options.hub_config = std::move(config);
    auto made = asio::co_spawn(rt.io, ombrel_ardu_core::wire_in_process(rt.io.get_executor(), std::move(options)),
                               asio::use_future)
                    .get();
    if (!made) {
      error = made.error();
      return;
    }
    joined.emplace(std::move(*made));
    acceptor->listen();
    asio::co_spawn(rt.io, serve_tcp(acceptor, joined->runner), asio::detached);
    for (const auto& id : writers) add_frame_writer(id);
  }

  // The session type "shell" runs $SHELL: a script that, in raw mode, cats
  // the file and prints the end mark for each line it reads, or becomes a
  // plain `cat` (each key echoed by the program, as an agent's prompt does)
  // when the line is "keys".
  void make_cat_session_program() {
    const char* mib_text = std::getenv("OMBREL_BENCH_MIB");
    const int mib = mib_text && std::atoi(mib_text) > 0 ? std::atoi(mib_text) : 16;
    cat_file = root / "cat.b64";
    const std::string make = "head -c " + std::to_string(mib * 3 / 4) + "M /dev/urandom | base64 > '" +
                             cat_file.string() + "'";
    if (std::system(make.c_str()) != 0) std::abort();
    cat_bytes = fs::file_size(cat_file);
    const fs::path program = root / "cat-session";
    std::ofstream(program) << "#!/bin/sh\nstty raw -echo\nwhile read go; do\n  [ \"$go\" = keys ] && exec cat\n  cat '"
                           << cat_file.string() << "'; printf '" << kEndMark << "'\ndone\n";
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("SHELL", program.c_str(), 1);
  }

  void add_frame_writer(const ombrel_config_common::Uuid& id) {
    auto bell = std::make_shared<runner::Doorbell>(rt.io.get_executor());
    auto [handle, ends] = runner::session::new_handle(id, bell, runner::session::Activity::Running);
    asio::co_spawn(asio::make_strand(rt.io), frame_writer(std::move(ends), id), asio::detached);
    run([&, h = handle]() -> asio::awaitable<void> {
      auto sessions = joined->runner.sessions;
      auto lock = co_await sessions->mutex.lock();
      sessions->map.insert_or_assign(h.session_id, h);
    }());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(rt.io), std::move(task), asio::use_future).get();
  }

  const hub::app::App& app() const { return joined->hub; }
};

Rig& rig() {
  static Rig* r = new Rig;  // lives to the end of the process, as its tasks do
  return *r;
}

bool rig_ready(benchmark::State& state) {
  if (!rig().joined) {
    state.SkipWithError(("the join failed: " + rig().error).c_str());
    return false;
  }
  return true;
}

constexpr std::string_view kRoads[] = {ombrel_ardu_core::kLocalRunner, kTcpRunner};

// --- start to "wired" ----------------------------------------------------------

// Runs first, while this process has no other thread: each start is a child
// of its own, which builds hub and runner on a new state root and reports
// the seconds it took to the parent.
void BM_StartToWired(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const fs::path home = set_up_home(new_temp_folder("ombrel-ardu-start"));
      ::setenv("SHELL", "/bin/sh", 1);
      double took = -1;
      {
        Runtime rt;
        const auto start = Clock::now();
        auto joined = asio::co_spawn(rt.io,
                                     ombrel_ardu_core::wire_in_process(rt.io.get_executor(),
                                                                       desktop_join_options(rt.io.get_executor())),
                                     asio::use_future)
                          .get();
        if (joined) took = seconds_since(start);
        if (::write(fds[1], &took, sizeof took) != sizeof took) took = -1;
        std::error_code ec;
        fs::remove_all(home, ec);
        ::_exit(0);  // the runtime's threads and the join's tasks end with the process
      }
    }
    ::close(fds[1]);
    double took = -1;
    if (::read(fds[0], &took, sizeof took) != sizeof took) took = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (took < 0) {
      state.SkipWithError("the join failed in the child");
      return;
    }
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_StartToWired)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- list round trip -------------------------------------------------------------

void BM_ListRoundTrip(benchmark::State& state) {
  if (!rig_ready(state)) return;
  auto& r = rig();
  Page pages[] = {Page(r.app(), kRoads[0]), Page(r.app(), kRoads[1])};
  std::vector<double> us[2];
  Spent spent[2];
  // The first request of the "tcp" road dials the runner: not counted.
  for (auto& p : pages) {
    if (!r.run(p.ask({{"op", "list"}}))) {
      state.SkipWithError("no answer to list");
      return;
    }
  }
  for (auto _ : state) {
    const bool ok = r.run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < kListsPerRound; ++i) {
        for (int road = 0; road < 2; ++road) {
          Page& p = pages[road];
          const std::uint64_t id = p.next_id();
          const Frame f = Page::control_frame(R"({"op":"list","id":)" + std::to_string(id) + "}");
          const Spent before = Spent::now();
          const auto start = Clock::now();
          if (!co_await p.send(f) || !co_await p.reply_to(id)) co_return false;
          us[road].push_back(seconds_since(start) * 1e6);
          spent[road] += Spent::now() - before;
        }
      }
      co_return true;
    }());
    if (!ok) {
      state.SkipWithError("a page's connection ended");
      return;
    }
  }
  const double in_process = percentile(us[0], 0.50), over_tcp = percentile(us[1], 0.50);
  state.counters["in_process_p50_us"] = in_process;
  state.counters["in_process_p99_us"] = percentile(us[0], 0.99);
  state.counters["tcp_p50_us"] = over_tcp;
  state.counters["tcp_p99_us"] = percentile(us[1], 0.99);
  state.counters["p50_ratio"] = over_tcp > 0 ? in_process / over_tcp : 0;
  for (int road = 0; road < 2; ++road) {
    const double trips = std::max<double>(1, static_cast<double>(us[road].size()));
    const std::string name = road == 0 ? "in_process" : "tcp";
    state.counters[name + "_cpu_us"] = spent[road].cpu / trips * 1e6;
    state.counters[name + "_switches"] = spent[road].switches / trips;
  }
}
BENCHMARK(BM_ListRoundTrip)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- output to the page --------------------------------------------------------

// Both roads' throughput in MiB/s, the in-process one over the TCP one, and
// what each road spent per MiB: CPU milliseconds and context switches.
void report_rates(benchmark::State& state, const double bytes[2], const double seconds[2], const Spent spent[2]) {
  const double mib = 1024.0 * 1024.0;
  for (int road = 0; road < 2; ++road) {
    const double mibs = std::max(1.0, bytes[road] / mib);
    const std::string name = road == 0 ? "in_process" : "tcp";
    state.counters[name + "_cpu_ms_MiB"] = spent[road].cpu * 1e3 / mibs;
    state.counters[name + "_switches_MiB"] = spent[road].switches / mibs;
  }
  const double in_process = seconds[0] > 0 ? bytes[0] / seconds[0] / mib : 0;
  const double over_tcp = seconds[1] > 0 ? bytes[1] / seconds[1] / mib : 0;
  state.counters["in_process_MiB_s"] = in_process;
  state.counters["tcp_MiB_s"] = over_tcp;
  state.counters["ratio"] = over_tcp > 0 ? in_process / over_tcp : 0;
}

void BM_Stdout32KiBFrames(benchmark::State& state) {
  if (!rig_ready(state)) return;
  auto& r = rig();
  Page pages[] = {Page(r.app(), kRoads[0]), Page(r.app(), kRoads[1])};
  for (int road = 0; road < 2; ++road) {
    auto attached = r.run(pages[road].ask({{"op", "attach"}, {"session_id", r.writers[road].to_string()}, {"label", "bench"},
                                 {"kind", "cli"}, {"access", "rw"}}));
    if (!attached || attached->contains("error")) {
      state.SkipWithError(("attach failed: " + (attached ? attached->dump() : std::string("no answer"))).c_str());
      return;
    }
  }
  double bytes[2] = {0, 0}, seconds[2] = {0, 0};
  Spent spent[2];
  for (auto _ : state) {
    for (int road = 0; road < 2; ++road) {
      Page& p = pages[road];
      const Spent before = Spent::now();
      const double took = r.run([&]() -> asio::awaitable<double> {
        const auto start = Clock::now();
        if (!co_await p.send(Page::stdin_frame(r.writers[road], "g"))) co_return -1;
        for (int got = 0; got < kFramesPerRound;) {
          auto f = co_await p.next();
          if (!f) co_return -1;
          if (f->size() == kFrameBytes && (*f)[0] == static_cast<std::uint8_t>(FrameKind::Stdout)) ++got;
        }
        co_return seconds_since(start);
      }());
      if (took < 0) {
        state.SkipWithError("a page's connection ended");
        return;
      }
      spent[road] += Spent::now() - before;
      bytes[road] += kFramesPerRound * static_cast<double>(kFrameBytes);
      seconds[road] += took;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes[0] + bytes[1]));
  report_rates(state, bytes, seconds, spent);
}
BENCHMARK(BM_Stdout32KiBFrames)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a page got of one `cat`: the output bytes up to the end mark, and the
// frames it missed (gaps in the sequence numbers).
struct CatRead {
  double seconds = -1;
  std::uint64_t bytes = 0, missed = 0;
};

asio::awaitable<CatRead> read_cat(Page& p, const ombrel_config_common::Uuid& session, std::uint64_t& last_seq) {
  CatRead out;
  const auto start = Clock::now();
  if (!co_await p.send(Page::stdin_frame(session, "\n"))) co_return out;
  std::string tail;
  for (;;) {
    auto f = co_await p.next();
    if (!f) co_return out;
    if (f->size() < ombrel_proto::HEADER_LEN || (*f)[0] != static_cast<std::uint8_t>(FrameKind::Stdout) ||
        !std::equal(session.bytes.begin(), session.bytes.end(), f->begin() + 1))
      continue;
    std::uint64_t seq = 0;
    for (int i = 17; i < 25; ++i) seq = (seq << 8) | (*f)[static_cast<std::size_t>(i)];
    if (seq > last_seq + 1) out.missed += seq - last_seq - 1;
    last_seq = seq;
    out.bytes += f->size() - ombrel_proto::HEADER_LEN;
    // The end mark may be cut between two frames: keep the last bytes.
    tail.append(reinterpret_cast<const char*>(f->data()) + std::max(ombrel_proto::HEADER_LEN, f->size() - 8),
                reinterpret_cast<const char*>(f->data()) + f->size());
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    if (tail.ends_with(kEndMark)) break;
  }
  out.seconds = seconds_since(start);
  co_return out;
}

void BM_CatSession(benchmark::State& state) {
  if (!rig_ready(state)) return;
  auto& r = rig();
  Page pages[] = {Page(r.app(), kRoads[0]), Page(r.app(), kRoads[1])};
  ombrel_config_common::Uuid sessions[2];
  std::uint64_t seqs[2] = {0, 0};
  for (int road = 0; road < 2; ++road) {
    Page& p = pages[road];
    auto spawned = r.run(p.ask({{"op", "spawn"}, {"session_type", "shell"}}));
    const auto sid = spawned && spawned->contains("session_id")
                         ? ombrel_config_common::Uuid::parse((*spawned)["session_id"].get<std::string>())
                         : std::nullopt;
    if (!sid) {
      state.SkipWithError(("spawn failed: " + (spawned ? spawned->dump() : std::string("no answer"))).c_str());
      return;
    }
    sessions[road] = *sid;
    auto attached = r.run(p.ask({{"op", "attach"}, {"session_id", sid->to_string()}, {"label", "bench"},
                                 {"kind", "cli"}, {"access", "rw"}}));
    if (!attached || attached->contains("error")) {
      state.SkipWithError("attach failed");
      return;
    }
    seqs[road] = attached->value("next_seq", std::uint64_t{1}) - 1;
  }
  double bytes[2] = {0, 0}, seconds[2] = {0, 0};
  Spent spent[2];
  std::uint64_t missed = 0;
  for (auto _ : state) {
    for (int road = 0; road < 2; ++road) {
      const Spent before = Spent::now();
      const CatRead got = r.run(read_cat(pages[road], sessions[road], seqs[road]));
      if (got.seconds < 0) {
        state.SkipWithError("a page's connection ended");
        return;
      }
      spent[road] += Spent::now() - before;
      bytes[road] += static_cast<double>(r.cat_bytes);
      seconds[road] += got.seconds;
      missed += got.missed;
    }
  }
  for (int road = 0; road < 2; ++road) r.run(pages[road].ask({{"op", "kill"}, {"session_id", sessions[road].to_string()}}));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes[0] + bytes[1]));
  report_rates(state, bytes, seconds, spent);
  state.counters["missed_frames"] = static_cast<double>(missed);
}
BENCHMARK(BM_CatSession)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- one key's echo --------------------------------------------------------------

constexpr int kKeysPerRound = 200;

// A WebSocket client of the runner's own loopback port, as the hub's dial is
// one, in blocking calls on a thread of its own: the runner direct.
class DirectClient {
 public:
  explicit DirectClient(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "ombrel.v1");
    }));
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
  }

  void send(const Frame& f) { ws_.write(asio::buffer(f)); }

  Frame next() {
    buffer_.clear();
    ws_.read(buffer_);
    const auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
    return Frame(p, p + buffer_.size());
  }

  std::optional<nlohmann::json> ask(nlohmann::json request) {
    const std::uint64_t id = ++id_;
    request["id"] = id;
    send(Page::control_frame(request.dump()));
    for (;;) {
      const Frame f = next();
      if (f.empty() || f[0] != static_cast<std::uint8_t>(FrameKind::Control)) continue;
      auto reply = nlohmann::json::parse(f.begin() + 1, f.end(), nullptr, false);
      if (reply.is_object() && reply.value("id", std::uint64_t{0}) == id) return reply;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::uint64_t id_ = 2'000'000;
};

// Whether a frame is the echo of `key` in `session`.
bool is_echo(const Frame& f, const ombrel_config_common::Uuid& session, char key) {
  return f.size() > ombrel_proto::HEADER_LEN && f[0] == static_cast<std::uint8_t>(FrameKind::Stdout) &&
         std::equal(session.bytes.begin(), session.bytes.end(), f.begin() + 1) &&
         std::find(f.begin() + ombrel_proto::HEADER_LEN, f.end(), static_cast<std::uint8_t>(key)) != f.end();
}

// A session of its own for each road, spawned through the in-process road,
// turned into `cat` and attached by the road's client.
std::optional<ombrel_config_common::Uuid> key_session(Page& spawner) {
  auto& r = rig();
  auto spawned = r.run(spawner.ask({{"op", "spawn"}, {"session_type", "shell"}}));
  if (!spawned || !spawned->contains("session_id")) return std::nullopt;
  return ombrel_config_common::Uuid::parse((*spawned)["session_id"].get<std::string>());
}

nlohmann::json attach_request(const ombrel_config_common::Uuid& sid) {
  return {{"op", "attach"}, {"session_id", sid.to_string()}, {"label", "bench"}, {"kind", "cli"}, {"access", "rw"}};
}

void BM_KeyEcho(benchmark::State& state) {
  if (!rig_ready(state)) return;
  auto& r = rig();
  // Roads 0 and 1 as elsewhere; road 2 the runner direct.
  Page pages[] = {Page(r.app(), kRoads[0]), Page(r.app(), kRoads[1])};
  DirectClient direct(r.runner_port);
  ombrel_config_common::Uuid sessions[3];
  for (int road = 0; road < 3; ++road) {
    const auto sid = key_session(pages[0]);
    if (!sid) {
      state.SkipWithError("spawn failed");
      return;
    }
    sessions[road] = *sid;
    const auto attached = road < 2 ? r.run(pages[road].ask(attach_request(*sid))) : direct.ask(attach_request(*sid));
    if (!attached || attached->contains("error")) {
      state.SkipWithError("attach failed");
      return;
    }
  }
  // Each session becomes `cat` (the shell reads its line a byte at a time,
  // so the "k" behind it is left to `cat`, whose echo says it runs). Gives
  // the time from the key's send to its echo as the client saw it, on the
  // client's own thread: for the hub's roads that is a coroutine on the
  // bench's runtime, reached from this thread by a hand-off of its own.
  auto type_and_wait = [&](int road, std::string_view bytes, char key) -> std::optional<double> {
    if (road == 2) {
      const auto start = Clock::now();
      direct.send(Page::stdin_frame(sessions[2], bytes));
      while (!is_echo(direct.next(), sessions[2], key)) {
      }
      return seconds_since(start);
    }
    return r.run([&]() -> asio::awaitable<std::optional<double>> {
      Page& p = pages[road];
      const auto start = Clock::now();
      if (!co_await p.send(Page::stdin_frame(sessions[road], bytes))) co_return std::nullopt;
      for (;;) {
        auto f = co_await p.next();
        if (!f) co_return std::nullopt;
        if (is_echo(*f, sessions[road], key)) co_return seconds_since(start);
      }
    }());
  };
  for (int road = 0; road < 3; ++road) {
    if (!type_and_wait(road, "keys\nk", 'k')) {
      state.SkipWithError("a page's connection ended");
      return;
    }
  }
  // Per road: the key's time from this thread (`outer`, with the hand-off
  // for the hub's roads) and from the client's own (`inner`); the hand-off
  // alone (an empty coroutine run the same way) is road 3.
  constexpr int kRoadsMeasured = 4;
  std::vector<double> outer[kRoadsMeasured], inner[kRoadsMeasured];
  Spent spent[kRoadsMeasured];
  for (auto _ : state) {
    for (int i = 0; i < kKeysPerRound; ++i) {
      const char key = static_cast<char>('a' + i % 26);
      for (int road = 0; road < kRoadsMeasured; ++road) {
        const Spent before = Spent::now();
        const auto start = Clock::now();
        const auto took = road == 3 ? r.run([]() -> asio::awaitable<std::optional<double>> { co_return 0.0; }())
                                    : type_and_wait(road, std::string_view(&key, 1), key);
        if (!took) {
          state.SkipWithError("a page's connection ended");
          return;
        }
        outer[road].push_back(seconds_since(start) * 1e6);
        inner[road].push_back(*took * 1e6);
        spent[road] += Spent::now() - before;
      }
    }
  }
  for (int road = 0; road < 3; ++road) r.run(pages[0].ask({{"op", "kill"}, {"session_id", sessions[road].to_string()}}));
  const char* names[] = {"in_process", "tcp", "direct", "hand_off"};
  for (int road = 0; road < kRoadsMeasured; ++road) {
    const double keys = std::max<double>(1, static_cast<double>(outer[road].size()));
    const std::string name = names[road];
    state.counters[name + "_cpu_us"] = spent[road].cpu / keys * 1e6;
    state.counters[name + "_switches"] = spent[road].switches / keys;
    state.counters[name + "_p50_us"] = percentile(outer[road], 0.50);
    state.counters[name + "_p99_us"] = percentile(outer[road], 0.99);
    if (road < 2) {
      state.counters[name + "_client_p50_us"] = percentile(inner[road], 0.50);
      state.counters[name + "_client_p99_us"] = percentile(inner[road], 0.99);
    }
  }
  // The hub's share: the in-process road against the runner direct, both as
  // their clients saw them (and, as before, with the hand-off included).
  const double direct_p50 = percentile(outer[2], 0.50);
  const double direct_p99 = percentile(outer[2], 0.99);
  if (direct_p50 > 0) {
    state.counters["in_process_over_direct"] = percentile(outer[0], 0.50) / direct_p50;
    state.counters["in_process_client_over_direct"] = percentile(inner[0], 0.50) / direct_p50;
    state.counters["in_process_client_over_direct_p99"] = percentile(inner[0], 0.99) / direct_p99;
  }
}
BENCHMARK(BM_KeyEcho)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
