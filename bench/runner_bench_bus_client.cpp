// The user's bus requests over a real client connection (WebSocket over an
// AF_UNIX socket), each beside its reference on the same connection:
//   `bus_list` with 64 mailboxes and 200 entries of the user's log
//                                     vs  `list` of the same 64 sessions
//   `bus_system` to a Codex session (its `codex queue` a link to /bin/true)
//                                     vs  the delivery alone (runner_bench's
//                                         BM_CodexDelivery, same run)
//   `bus_ask_decide` `once` on a question about a session's message
//   `bus_ask_decide` `always_allow` (its rule written into the settings)
//                                     vs  `bus_rule_set` of the same rule
// Each case reports the p50 and p99 of its round trips as counters.
#include <algorithm>
#include <functional>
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
  // A Codex session pinned to a thread, whose program exits at once, and
  // the mailbox of one of the Claude Code sessions.
  std::string codex_mailbox;
  std::string claude_mailbox;
};

BusStand& stand() {
  static BusStand* s = [] {
    auto* b = new BusStand;
    const fs::path dir = fs::temp_directory_path() / ("ombrel-bench-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir / "state");
    ::setenv("OMBREL_HOME", (dir / "state").c_str(), 1);
    // The desktop edition's runner with the bus offered to agents, so that
    // the settings carry the agents' consent (the bus itself starts below).
    auto config = cli::Resolved::for_ardu();
    config.bus_offered = true;
    b->state = asio::co_spawn(io(), state::RunnerState::build(config), asio::use_future).get();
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
            const fs::path bin = fs::path(std::getenv("OMBREL_HOME")).parent_path() / "bin";
            fs::create_directories(bin);
            fs::create_symlink("/bin/true", bin / "codex");
            const auto codex = session::SessionId::v4();
            auto [ch, ce] = session::new_handle(codex, std::make_shared<Doorbell>(io().get_executor()),
                                                session::Activity::Waiting);
            ch.session_type = "codex";
            ch.agent = "codex";
            ch.launch.program = (bin / "codex").string();
            ch.cwd = bin.parent_path().string();
            ch.conversation = "0197c0de-0000-7000-8000-000000000001";
            ch.set_agent_name("codex agent");
            sessions.map.insert_or_assign(codex, std::move(ch));
            b->ends.push_back(std::move(ce));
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
            for (const auto& m : r->mailboxes) {
              if (m.kind == "codex") {
                b->codex_mailbox = m.id;
                continue;
              }
              mailboxes.push_back(m.id);
            }
          }
          b->claude_mailbox = mailboxes.front();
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
    // Codex connected to the bus as the user does it, so that the settings
    // the always-answers write keep it connected.
    b->state.settings->set_agents_passed({{"codex", {"the session's own bus credential"}}});
    Client c(b->socket);
    const json settings = c.ask({{"id", 1}, {"op", "get_runner_settings"}});
    // The agents' list, wherever the reply holds it.
    std::function<const json*(const json&)> agents_in = [&](const json& j) -> const json* {
      if (j.is_object() && j.contains("agents") && j["agents"].is_array()) return &j["agents"];
      if (j.is_structured())
        for (const auto& v : j)
          if (const json* f = agents_in(v)) return f;
      return nullptr;
    };
    const json* agents = agents_in(settings);
    if (!agents) std::fprintf(stderr, "no agents in the settings: %s\n", settings.dump().c_str());
    for (const auto& a : agents ? *agents : json::array()) {
      if (a.value("agent", "") != "codex") continue;
      const json connected = c.ask({{"id", 2},
                                    {"op", "set_agent_connected"},
                                    {"base_version", b->state.settings->version.load()},
                                    {"agent", "codex"},
                                    {"on", true},
                                    {"scope", a["scope"]},
                                    {"text_version", "agent-connect 1"},
                                    {"client", "bench"},
                                    {"draws", {"agent_consent"}}});
      if (connected.value("op", "") == "error") std::fprintf(stderr, "connect codex: %s\n", connected.dump().c_str());
    }
    return b;
  }();
  return *s;
}

// Requests made by `make(id)`, each timed to its reply; `prepare` runs
// before each, untimed. A reply whose op is not `want` stops the case.
void timed(benchmark::State& st, const std::function<json(std::uint64_t)>& make, const char* want,
           const std::function<void()>& prepare = {}) {
  Client client(stand().socket);
  std::vector<double> us;
  std::uint64_t id = 1;
  for (auto _ : st) {
    if (prepare) prepare();
    const json request = make(id++);
    const auto t0 = Clock::now();
    const json reply = client.ask(request);
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    st.SetIterationTime(took / 1e6);
    us.push_back(took);
    if (reply.value("op", "") != want) {
      st.SkipWithError(reply.dump().c_str());
      return;
    }
  }
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A request of `op` alone, timed to its reply.
void round_trips(benchmark::State& st, const char* op, const char* reply_op) {
  timed(st, [op](std::uint64_t id) { return json{{"id", id}, {"op", op}}; }, reply_op);
}

void BM_BusList(benchmark::State& st) { round_trips(st, "bus_list", "bus"); }
void BM_SessionsList(benchmark::State& st) { round_trips(st, "list", "sessions"); }

BENCHMARK(BM_BusList)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_SessionsList)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_SystemToCodex(benchmark::State& st) {
  timed(st, [](std::uint64_t id) {
    return json{{"id", id}, {"op", "bus_system"}, {"to", stand().codex_mailbox}, {"template", "status"}};
  }, "bus_sent");
}
BENCHMARK(BM_SystemToCodex)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

// A question about a Claude Code session's message to the Codex session,
// put to the user; its id.
std::string ask_about_a_message() {
  static int n = 0;
  const std::string id = "m-bench" + std::to_string(++n);
  auto& b = stand();
  {
    auto r = b.state.bus->registry();
    ombrel_proto::AskMessage what;
    what.to = b.codex_mailbox;
    what.text = "may I";
    r->asks.push_back(bus::model::Ask{id, b.claude_mailbox, b.state.bus->now(), {what}});
  }
  b.state.bus->commit();
  return id;
}

std::string next_ask;
void BM_AskOnce(benchmark::State& st) {
  timed(st, [](std::uint64_t id) {
    return json{{"id", id}, {"op", "bus_ask_decide"}, {"ask_id", next_ask}, {"decision", "once"}};
  }, "ok", [] { next_ask = ask_about_a_message(); });
}
BENCHMARK(BM_AskOnce)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

void BM_AskAlwaysAllow(benchmark::State& st) {
  timed(st, [](std::uint64_t id) {
    return json{{"id", id}, {"op", "bus_ask_decide"}, {"ask_id", next_ask}, {"decision", "always_allow"}};
  }, "ok", [] { next_ask = ask_about_a_message(); });
}
BENCHMARK(BM_AskAlwaysAllow)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

// The reference: the same rule (this Claude Code session to the Codex
// session, allow) set by the user.
void BM_RuleSetFloor(benchmark::State& st) {
  timed(st, [](std::uint64_t id) {
    return json{{"id", id},
                {"op", "bus_rule_set"},
                {"base_version", stand().state.settings->version.load()},
                {"rule", {{"from", stand().claude_mailbox}, {"to", stand().codex_mailbox}, {"action", "allow"}}}};
  }, "runner_settings");
}
BENCHMARK(BM_RuleSetFloor)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

}  // namespace
}  // namespace ombrel_runner::bench
