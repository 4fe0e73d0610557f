// The bus engine's own costs, each beside its floor in the same run:
//   - a commit that finds nothing changed (32 mailboxes x 5 messages of
//     1 KiB, 512 sent notes, 200 entries of the user's log) beside an
//     nlohmann::ordered_json dump of the same document (target <= 1.2x);
//   - a commit that changed something, saved into tmpfs, beside a bare
//     open, write, fsync, rename and folder fsync of the same bytes
//     (target p99 <= 3 ms and <= 1.2x);
//   - reconcile over 200 live sessions (target <= 1 ms);
//   - a refusal once the denial window is full (target <= 5 us).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runner/bus/bus.hpp"
#include "runner/bus/store.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/session/handle.hpp"
#include "runner_bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace bus = ombrel_runner::bus;
namespace model = ombrel_runner::bus::model;
namespace session = ombrel_runner::session;
using ombrel_runner::bench::Laps;
namespace fs = std::filesystem;
using ombrel_proto::Sender;

fs::path tmpfs_folder() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("ombrel-bench-bus-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<bus::Bus> new_bus(std::shared_ptr<session::Sessions> sessions, const fs::path& file) {
  bus::BusStart o;
  o.sessions = std::move(sessions);
  o.settings = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::BusRules>>(
      ombrel_runner::runner_settings::BusRules{});
  o.consent = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::ConnectedSet>>(
      ombrel_runner::runner_settings::ConnectedSet{"claude", "codex"});
  o.bus_file = file;
  o.clock = [] { return std::uint64_t{1'800'000'000'000}; };
  return bus::Bus::start(ombrel_runner::bench::io().get_executor(), std::move(o));
}

// The document of the commit benchmarks, put into the bus's registry.
void fill(bus::Bus& b) {
  auto r = b.registry();
  const std::string text(1024, 'x');
  for (int i = 0; i < 32; ++i) {
    model::Mailbox m;
    m.id = "mb-" + std::to_string(100000 + i);
    m.name = "session " + std::to_string(i);
    m.kind = "claude";
    m.durable = "sid:" + std::string(32, static_cast<char>('a' + i % 6));
    m.retention = ombrel_proto::Retention::of_hours(24);
    for (int k = 0; k < 5; ++k) {
      model::Queued q;
      q.id = "m-0190a7a4-1b2c-7d3e-8f40-" + std::to_string(100000000000 + i * 5 + k);
      q.from = Sender::host();
      q.text = text;
      q.at = 1'800'000'000'000;
      r->queues[m.id].push_back(std::move(q));
    }
    r->mailboxes.push_back(std::move(m));
  }
  for (int i = 0; i < 512; ++i)
    r->sent_log.push_back(model::SentNote{Sender::host(), "m-" + std::to_string(i), "mb-100000", {}, 1, false});
  for (int i = 0; i < 200; ++i) {
    ombrel_proto::BusMessage e;
    e.msg_id = "m-log-" + std::to_string(i);
    e.at_ms = 1'800'000'000'000;
    e.from = "host";
    e.from_name = "the user";
    e.to = "mb-100000";
    e.to_name = "session 0";
    e.text = "a message of the user, number " + std::to_string(i);
    e.status = ombrel_proto::BusMessageStatus::Delivered{};
    r->host.push_back(std::move(e));
  }
}

void BM_CommitUnchanged(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "bus.json");
  fill(*b);
  b->commit();
  for (auto _ : state) b->commit();
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitUnchanged)->Unit(benchmark::kMicrosecond);

void BM_OrderedDumpFloor(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "unused.json");
  fill(*b);
  std::string text;
  {
    auto r = b->registry();
    text = bus::store::to_json(*r);
  }
  const auto value = nlohmann::ordered_json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  fs::remove_all(dir);
}
BENCHMARK(BM_OrderedDumpFloor)->Unit(benchmark::kMicrosecond);

void BM_CommitChanged(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "bus.json");
  fill(*b);
  b->commit();
  std::uint32_t hours = 1;
  Laps laps;
  for (auto _ : state) {
    laps.start();
    {
      auto r = b->registry();
      r->mailboxes.front().retention = ombrel_proto::Retention::of_hours(hours++ % 700 + 1);
    }
    b->commit();
    laps.stop();
  }
  laps.report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitChanged)->Unit(benchmark::kMicrosecond);

void BM_DurableWriteFloor(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "unused.json");
  fill(*b);
  std::string text;
  {
    auto r = b->registry();
    text = bus::store::to_json(*r);
  }
  const std::string tmp = (dir / "bus.json.tmp").string(), final_path = (dir / "bus.json").string();
  Laps laps;
  for (auto _ : state) {
    laps.start();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), final_path.c_str());
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
    laps.stop();
  }
  laps.report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_DurableWriteFloor)->Unit(benchmark::kMicrosecond);

void BM_Reconcile200(benchmark::State& state) {
  auto sessions = session::new_sessions();
  std::vector<session::TaskEnds> ends;
  auto& ex = ombrel_runner::bench::io();
  for (int i = 0; i < 200; ++i) {
    const auto id = session::SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<ombrel_runner::Doorbell>(ex.get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "claude";
    h.agent = "claude";
    h.claude_mark = true;
    h.set_agent_name("session " + std::to_string(i));
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
  }
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(sessions, dir / "bus.json");
  auto once = [&] { asio::co_spawn(ex, b->reconcile(), asio::use_future).get(); };
  once();
  for (auto _ : state) once();
  fs::remove_all(dir);
}
BENCHMARK(BM_Reconcile200)->Unit(benchmark::kMicrosecond);

void BM_RefusalInAFullWindow(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "bus.json");
  for (std::uint32_t i = 0; i < b->timings().denials_per_window; ++i) b->denied(Sender::host(), "mb-x", "why");
  for (auto _ : state) b->denied(Sender::mailbox("mb-a"), "mb-x", "limit: messages per minute");
  fs::remove_all(dir);
}
BENCHMARK(BM_RefusalInAFullWindow);

}  // namespace
