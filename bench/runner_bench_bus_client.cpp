// The user's bus requests over a real client connection (WebSocket over an
// AF_UNIX socket), each beside its reference on the same connection:
//   `bus_list` with 64 mailboxes and 200 entries of the user's log
//                                     vs  `list` of the same 64 sessions
// Each case reports the p50 and p99 of its round trips as counters.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "runner/bus/bus.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/ws/ws_link.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kMailboxes = 64;
constexpr int kLogEntries = 200;

// A runner with a bus, 64 Claude Code sessions (table entries without a
// process) and 200 status messages from the user waiting for them.
struct BusStand {
  state::RunnerState state;
  fs::path socket;
  std::vector<session::TaskEnds> ends;
};

BusStand& stand() {
  static BusStand* s = [] {
    auto* b = new BusStand;
    const fs::path dir = fs::temp_directory_path() / ("ombrel-bench-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir / "state");
    ::setenv("OMBREL_HOME", (dir / "state").c_str(), 1);
    b->state = asio::co_spawn(io(), state::RunnerState::build(cli::Resolved::for_ardu()), asio::use_future).get();
    b->state.settings->connected->store({"claude", "codex"});
    bus::BusStart o;
    o.sessions = b->state.sessions;
    o.signals = b->state.events;
    o.settings = b->state.settings->bus;
    o.consent = b->state.settings->connected;
    o.session_types = b->state.session_types;
    o.pool = b->state.pool;
    b->state.bus = bus::Bus::start(io().get_executor(), std::move(o));
    asio::co_spawn(
        io(),
        [b]() -> asio::awaitable<void> {
          auto& sessions = *b->state.sessions;
          {
            auto lock = co_await sessions.mutex.lock();
            for (int i = 0; i < kMailboxes; ++i) {
              const auto id = session::SessionId::v4();
              auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(io().get_executor()),
                                                session::Activity::Waiting);
              h.session_type = "claude";
              h.agent = "claude";
              h.claude_mark = true;
              h.set_agent_name("agent " + std::to_string(i));
              sessions.map.insert_or_assign(id, std::move(h));
              b->ends.push_back(std::move(e));
            }
          }
          co_await b->state.bus->reconcile();
          std::vector<std::string> mailboxes;
          {
            auto r = b->state.bus->registry();
            for (const auto& m : r->mailboxes) mailboxes.push_back(m.id);
          }
          for (int i = 0; i < kLogEntries; ++i)
            (void)co_await b->state.bus->system_message(mailboxes[i % mailboxes.size()], "status",
                                                         ombrel_proto::BusLevel::norm);
        },
        asio::use_future)
        .get();
    b->socket = dir / "runner.sock";
    fs::remove(b->socket);
    auto* acceptor = new local::acceptor(io(), local::endpoint(b->socket.string()));
    asio::co_spawn(io(), ws::conn::serve_local(*acceptor, b->state, ws::conn::ClientKind::owner), asio::detached);
    return b;
  }();
  return *s;
}

void round_trips(benchmark::State& st, const char* op, const char* reply_op) {
  Client client(stand().socket);
  std::vector<double> us;
  std::uint64_t id = 1;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    const json reply = client.ask({{"id", id++}, {"op", op}});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (reply.value("op", "") != reply_op) {
      st.SkipWithError(reply.dump().c_str());
      return;
    }
  }
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BusList(benchmark::State& st) { round_trips(st, "bus_list", "bus"); }
void BM_SessionsList(benchmark::State& st) { round_trips(st, "list", "sessions"); }

BENCHMARK(BM_BusList)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_SessionsList)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace ombrel_runner::bench
