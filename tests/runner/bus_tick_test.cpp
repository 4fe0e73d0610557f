// The tick task: a pass at once after start, one pass 300 ms after the first
// of a burst of change notices, passes by the timer alone once the change
// channel has closed; and a pass that sweeps an offline mailbox past its
// retention, telling each sender that the recipient left the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/tick.hpp"
#include "runner/session/start.hpp"
#include "moments.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace async = ombrel_config_common::async;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Passes = test::Moments;

asio::awaitable<void> pause(milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (in small steps) until the condition holds.
template <class F>
asio::awaitable<void> until(F done) {
  while (!done()) co_await pause(milliseconds(5));
}

// A tick loop of the test, on the test process's one context. The loop runs
// as long as the runner, so the test cancels it at its end and waits until
// it is gone: a loop left behind would run its passes (and log) in the
// tests after it.
struct Loop {
  asio::cancellation_signal stop;
  std::atomic<bool> ended{false};

  // On the context's thread, inside the test's coroutine.
  asio::awaitable<void> end() {
    stop.emit(asio::cancellation_type::terminal);
    co_await until([this] { return ended.load(); });
  }
};

std::shared_ptr<Loop> spawn_loop(session::ChangeReceiver rx, milliseconds period, std::shared_ptr<Passes> passes) {
  auto loop = std::make_shared<Loop>();
  asio::co_spawn(test::io(),
                 tick_loop(std::move(rx), period, milliseconds(300),
                           [passes]() -> asio::awaitable<void> {
                             passes->record();
                             co_return;
                           }),
                 asio::bind_cancellation_slot(loop->stop.slot(),
                                              [loop](std::exception_ptr) { loop->ended.store(true); }));
  return loop;
}

TEST(BusTick, TheFirstPassRunsAtOnceAndABurstOfNoticesMakesOnePass) {
  auto changes = session::new_changes();
  auto passes = std::make_shared<Passes>();
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto loop = spawn_loop(changes.subscribe(), milliseconds(3'600'000), passes);
    co_await until([&] { return passes->count() == 1; });

    // Ten notices at once (well within 100 ms).
    const auto first = Clock::now();
    for (int i = 0; i < 10; ++i) changes.send(0);
    co_await until([&] { return passes->count() >= 2; });
    EXPECT_GE(passes->nth(1) - first, milliseconds(300));

    // One more notice: the next pass is its own, 300 ms after it, so the
    // burst made exactly one.
    const auto again = Clock::now();
    changes.send(0);
    co_await until([&] { return passes->count() >= 3; });
    EXPECT_GE(passes->nth(2) - again, milliseconds(300));
    co_await loop->end();
    co_return 0;
  });
}

TEST(BusTick, PassesGoOnByTheTimerAfterTheChannelCloses) {
  ombrel_test::LogCapture logs("info");
  auto passes = std::make_shared<Passes>();
  test::run_async<int>([&]() -> asio::awaitable<int> {
    std::shared_ptr<Loop> loop;
    {
      auto changes = session::new_changes();
      loop = spawn_loop(changes.subscribe(), milliseconds(40), passes);
      co_await until([&] { return passes->count() >= 1; });
    }  // the last sender goes: the channel closes
    const std::size_t then = passes->count();
    co_await until([&] { return passes->count() >= then + 3; });
    co_await loop->end();
    co_return 0;
  });
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("change channel closed") != std::string::npos; }),
            1);
}

TEST(BusTick, AnOfflineMailboxPastItsRetentionIsSweptAndItsSendersAreTold) {
  ombrel_test::LogCapture logs("info");
  test::TempDir tmp;
  const fs::path home = tmp.path() / "codex-home";
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(home / "fake-codex");
  fs::create_directories(bin);
  fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "fake_codex", bin / "codex");
  const std::uint64_t day = 86'400'000;
  std::atomic<std::uint64_t> now{1'800'000'000'000};
  auto sessions = session::new_sessions();
  BusStart o;
  o.sessions = sessions;
  o.codex_home = home;
  o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
  o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude", "codex"});
  o.clock = [&] { return now.load(); };
  auto bus = Bus::start(test::io().get_executor(), std::move(o));

  auto calls = [&] {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(home / "fake-codex/calls", ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(nlohmann::json::parse(test::read_file(f)));
    return out;
  };

  test::run_async<int>([&]() -> asio::awaitable<int> {
    // The sender: a Codex session pinned to its thread.
    session::SessionLaunch launch;
    launch.program = "/bin/sleep";
    launch.args = {"600"};
    launch.agent = "codex";
    const SessionId id = SessionId::v4();
    auto started = co_await session::spawn_session_under(id, launch, session::new_changes(), session::new_events(),
                                                         session::StartOptions{}, test::pool());
    EXPECT_TRUE(started.has_value());
    session::SessionHandle h = std::move(*started);
    h.session_type = "codex";
    h.conversation = "T";
    h.launch.program = (bin / "codex").string();
    h.cells->starting.store(false);
    {
      auto lock = co_await sessions->mutex.lock();
      sessions->map.insert_or_assign(id, h);
    }
    co_await bus->reconcile();
    const auto sender = bus->mailbox_id(id);
    EXPECT_TRUE(sender);

    {
      auto r = bus->registry();
      model::Mailbox gone;
      gone.id = "mb-gone99";
      gone.name = "old";
      gone.kind = "claude";
      gone.agent = "claude";
      gone.durable = "sid:00000000000000000000000000000001";
      gone.offline_since = now.load() - day;
      gone.retention = ombrel_proto::Retention::of_hours(24);
      r->mailboxes.push_back(gone);
      for (const char* msg : {"m-a", "m-b"}) {
        model::Queued q;
        q.id = msg;
        q.from = Sender::mailbox(*sender);
        q.text = "hello";
        q.at = now.load() - 1'000;
        r->queues["mb-gone99"].push_back(q);
      }
    }
    co_await bus->pass();
    {
      auto r = bus->registry();
      EXPECT_EQ(model::by_id(*r, "mb-gone99"), nullptr);
    }
    co_await until([&] { return calls().size() >= 2; });
    std::vector<std::string> texts;
    for (const auto& c : calls()) texts.push_back(c["argv"][4]);
    std::sort(texts.begin(), texts.end());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string msg = i == 0 ? "m-a" : "m-b";
      EXPECT_NE(texts[i].find("message: not delivered: your message " + msg + " to mb-gone99 (\"gone\") was dropped "
                              "\xe2\x80\x94 the recipient left the bus."),
                std::string::npos)
          << texts[i];
    }
    co_await h.quit();
    co_return 0;
  });
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("bus: offline mailbox expired") != std::string::npos &&
                                   l.find("mb-gone99") != std::string::npos && l.find("undelivered=2") != std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace ombrel_runner::bus
