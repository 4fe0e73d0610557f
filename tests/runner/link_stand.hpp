// The stand of the session-link tests: a real endpoint with its links
// (and, when asked, a real message bus), and agents that are real
// processes: a program named `claude` (fake_claude) that records itself in
// a Claude home and starts a Python relay as its direct child. The relay
// connects to the endpoint once told to and passes the test's lines both
// ways, so the test speaks the link itself while the runner checks the
// relay's process, its parent, the registry and /proc.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <string_view>

#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/endpoint/endpoint.hpp"
#include "runner/endpoint/serve_connection.hpp"
#include "runner/endpoint/link/serve.hpp"
#include "runner/pty/doorbell.hpp"
#include "serve_harness.hpp"
#include "support.hpp"

extern char** environ;

namespace ombrel_runner::endpoint::link::linktest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wire = ombrel_connector::wire;

using ombrel_runner::test::beside_tests;

inline constexpr const char* kRelay = R"(import os, socket, sys, threading
while os.read(0, 1) not in (b"\n", b""):
    pass
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["OMBREL_ENDPOINT"])
def up():
    while True:
        b = os.read(0, 65536)
        if not b:
            s.shutdown(socket.SHUT_WR)
            return
        s.sendall(b)
threading.Thread(target=up, daemon=True).start()
while True:
    b = s.recv(65536)
    if not b:
        break
    try:
        os.write(1, b)
    except BrokenPipeError:
        break
try:
    os.write(1, b"<closed>\n")
except BrokenPipeError:
    pass
)";

// The lines the runner writes to one descriptor of the test.
struct LineReader {
  int fd = -1;
  std::string buf;

  // The next line, what is left once the stream ended ("<closed>" when
  // nothing is), or "(timeout)".
  std::string line(int limit_ms = 20'000) {
    for (;;) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) != 1) return "(timeout)";
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return buf.empty() ? "<closed>" : std::exchange(buf, std::string());
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// A fake Claude Code and its relay, with the test at both ends of the relay.
struct Agent {
  pid_t pid = -1;
  int in = -1;  // the relay's standard input
  LineReader out;  // its standard output

  Agent(const fs::path& claude, const std::vector<std::string>& env, const std::string& session_id,
        const fs::path& relay)
      : Agent(claude, agent_args(claude, session_id, relay), env) {}
  static std::vector<std::string> agent_args(const fs::path& claude, const std::string& session_id,
                                             const fs::path& relay) {
    return {claude.filename().string(), "--session-id", session_id, "--", "/usr/bin/python3", relay.string()};
  }
  // Any program, with these arguments (the first is its name) and the
  // test's environment after `env`.
  Agent(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env) {
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's own settings replace the process's of the same name (an
    // earlier test may have set one): a shell keeps the last of two.
    std::vector<std::string> envs = env;
    auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** e = environ; *e; ++e)
      if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) { return named(mine) == named(*e); }))
        envs.emplace_back(*e);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out.fd = from[0];
  }
  ~Agent() {
    if (in >= 0) ::close(in);
    if (out.fd >= 0) ::close(out.fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void connect() { send("go\n"); }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(in, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void end_input() {
    ::close(in);
    in = -1;
  }
  // The next line from the runner (the relay writes "<closed>" once the
  // link closed), or "(timeout)".
  std::string line(int limit_ms = 20'000) { return out.line(limit_ms); }
};

// A plain client of the endpoint's socket in this process (a provider, or
// a peer whose process the runner need not check).
struct Peer {
  LineReader in;

  // A socket not yet connected.
  explicit Peer(std::nullopt_t) { in.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  explicit Peer(const std::string& address) : Peer(std::nullopt) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", address.c_str());
    EXPECT_EQ(::connect(in.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << address;
  }
  ~Peer() {
    if (in.fd >= 0) ::close(in.fd);
  }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(in.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void close() {
    ::close(in.fd);
    in.fd = -1;
  }
  // Ends the link from this side and waits until the runner has closed it
  // (so no task of the link outlives the test).
  void finish() {
    ::shutdown(in.fd, SHUT_WR);
    while (true) {
      const std::string l = line();
      if (l == "<closed>" || l == "(timeout)") break;
    }
  }
  // The next line from the runner, "<closed>" once the link closed, or
  // "(timeout)".
  std::string line(int limit_ms = 20'000) { return in.line(limit_ms); }
};

inline nlohmann::json read_json(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

inline std::string hello(const std::string& session_id, const std::string& caps = R"(["mail","settings","state"])") {
  return R"({"v":4,"op":"hello","kind":"claude","sessionId":")" + session_id + R"(","caps":)" + caps + "}\n";
}
inline std::string refusal(const std::string& reason, bool retry = false) {
  auto w = closing_line(reason);
  w.retry = retry;
  auto text = wire::to_line(wire::Line(std::in_place_index<wire::kWelcome>, w));
  text.pop_back();
  return text;
}

inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The connections the stand's endpoint serves, counted from their accept to
// their end; once the stand closes, new ones are closed unserved.
struct Serving {
  std::atomic<int> open{0};
  std::atomic<bool> closing{false};
};
inline asio::awaitable<void> serve_counted(LocalSocket socket, std::optional<pid_t> pid, Dispatch dispatch,
                                           std::shared_ptr<Serving> serving) {
  struct Ended {
    Serving& s;
    ~Ended() { --s.open; }
  } ended{*serving};
  if (!serving->closing) co_await serve_connection(std::move(socket), pid, std::move(dispatch));
}

// A stand's bus: its timings and clock (none: the real one).
struct StandBus {
  bus::BusTimings timings{};
  std::function<std::uint64_t()> clock;
};

struct Stand {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  session::Changes changes = session::new_changes();
  std::shared_ptr<Links> links;
  std::shared_ptr<Endpoint> endpoint;
  std::vector<session::TaskEnds> ends;
  std::vector<std::thread> threads;
  fs::path bin = dir / "bin";
  fs::path relay = dir / "relay.py";
  // With a bus: the user has connected Claude Code to it.
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<Serving> serving = std::make_shared<Serving>();

  using WithBus = StandBus;
  explicit Stand(std::optional<fs::path> connector = fs::path("/usr/bin/python3")) : Stand(connector, false) {}
  explicit Stand(WithBus with) : Stand(fs::path("/usr/bin/python3"), true, std::move(with)) {}
  Stand(std::optional<fs::path> connector, bool with_bus, WithBus with = {}) {
    links = std::make_shared<Links>(sessions, changes, dir / "claude", connector);
    if (with_bus) {
      bus::BusStart o;
      o.timings = with.timings;
      o.clock = std::move(with.clock);
      o.sessions = sessions;
      o.signals = ombrel_config_common::async::make_broadcast<std::string>(256);
      o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
      o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude"});
      o.links = links;
      o.claude_home = dir / "claude";
      bus = bus::Bus::start(io.get_executor(), std::move(o));
    }
    fs::create_directories(bin);
    fs::create_symlink(beside_tests("fake_claude"), bin / "claude");
    fs::create_symlink(beside_tests("fake_claude"), bin / "notclaude");
    test::write_file(relay, kRelay);
    auto opened = Listener::open(io.get_executor(), dir / "state");
    if (!opened) ADD_FAILURE() << opened.error();
    endpoint = Endpoint::serve(*opened, Dispatch::joined(bus, links), dir / "endpoints",
                               [serving = serving](LocalSocket socket, std::optional<pid_t> pid, Dispatch dispatch) {
                                 ++serving->open;
                                 return serve_counted(std::move(socket), pid, std::move(dispatch), serving);
                               });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Stand() {
    // Every connection ends before the context stops: a link waits on its
    // own queues besides its socket, and a context stopped under it would
    // leave those waits, and the link they hold, behind.
    serving->closing = true;
    {
      std::lock_guard lock(links->mutex);
      for (auto& [session, entry] : links->links)
        if (const auto& box = entry.writer.box()) box->kick.try_send('k');
    }
    if (!eventually([&] { return serving->open.load() == 0; }))
      ADD_FAILURE() << serving->open.load() << " connections still open at the stand's end";
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // What an agent of this stand finds in its environment.
  std::vector<std::string> agent_env(const fs::path* home = nullptr) const {
    return {"CLAUDE_CONFIG_DIR=" + (home ? *home : dir / "claude").string(), "OMBREL_ENDPOINT=" + endpoint->address};
  }
  std::unique_ptr<Agent> agent(const std::string& session_id, const char* program = "claude",
                               const fs::path* home = nullptr) {
    return std::make_unique<Agent>(bin / program, agent_env(home), session_id, relay);
  }

  template <class F>
  auto on_io(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }
  // A session whose child process is `pid` (none: no process), a Claude
  // Code session of that name when `name` is given.
  session::SessionId add(std::optional<pid_t> pid, const char* name = nullptr) {
    const auto id = session::SessionId::v4();
    on_io([&]() -> asio::awaitable<void> {
      auto guard = co_await sessions->mutex.lock();
      auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(io.get_executor()), session::Activity::Waiting);
      if (pid) h.pid = static_cast<std::uint32_t>(*pid);
      if (name) {
        h.session_type = "claude";
        h.agent = "claude";
        h.claude_mark = true;
        h.set_agent_name(name);
      }
      sessions->map.insert_or_assign(id, std::move(h));
      ends.push_back(std::move(e));
    });
    return id;
  }
  std::optional<wire::State> report(const session::SessionId& id) {
    return on_io([&]() -> asio::awaitable<std::optional<wire::State>> {
      auto guard = co_await sessions->mutex.lock();
      co_return sessions->map.at(id).agent_report();
    });
  }
  bool linked(const session::SessionId& id) {
    std::lock_guard lock(links->mutex);
    return links->links.contains(id);
  }
  // With a bus: the session's mailbox, once the bus has listed it.
  std::string mailbox(const session::SessionId& id) {
    return on_io([&]() -> asio::awaitable<std::string> {
      co_await bus->reconcile();
      co_return bus->mailbox_id(id).value_or("");
    });
  }

  // Holds the sessions map until the returned gate is opened: every bus
  // call waits for it meanwhile.
  struct Held {
    std::unique_ptr<asio::steady_timer> gate;
    asio::io_context* io;
    void open() {
      asio::post(*io, [t = gate.get()] { t->cancel(); });
    }
  };
  Held hold_sessions() {
    Held held{std::make_unique<asio::steady_timer>(io, std::chrono::hours(1)), &io};
    std::promise<void> taken;
    asio::co_spawn(
        io,
        [this, gate = held.gate.get(), &taken]() -> asio::awaitable<void> {
          auto guard = co_await sessions->mutex.lock();
          taken.set_value();
          co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    taken.get_future().wait();
    return held;
  }
};


}  // namespace ombrel_runner::endpoint::link::linktest
