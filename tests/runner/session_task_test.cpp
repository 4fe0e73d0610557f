// A whole session: real child, real pseudo-terminal, the session task on a
// real io_context, a view draining its queue.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/temp_env.hpp"
#include "proto/frame.hpp"
#include "runner/diag.hpp"
#include "runner/session/start.hpp"
#include "support.hpp"

namespace ombrel_runner::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seen {
  std::vector<std::pair<std::uint64_t, std::string>> frames;  // sequence number, bytes
  std::vector<std::string> events;
  std::vector<std::string> runner_events;
  std::string output() const {
    std::string all;
    for (auto& [seq, bytes] : frames) all += bytes;
    return all;
  }
  bool has_event(std::string_view needle) const {
    for (auto& e : events)
      if (e.find(needle) != std::string::npos) return true;
    return false;
  }
};

// A view's output frame as the protocol reads it; its payload points into
// the message.
ombrel_proto::StreamFrame stream_of(const ws::conn::ViewMessage& m) {
  const auto v = m.bytes.view();
  auto parsed = ombrel_proto::parse_stream({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(ombrel_proto::StreamFrame{});
}

std::string_view payload_text(const ombrel_proto::StreamFrame& frame) {
  return {reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()};
}

// A session of `sh -c "read go; <script>"` with one view attached at 100 by
// 30; none when the start or the attach failed (the test has failed then).
struct Viewed {
  SessionHandle handle;
  ws::conn::ViewQueueReceiver view;
  AttachAnswer answer;
};

asio::awaitable<std::optional<Viewed>> start_viewed(const std::string& script, Changes signals, Events events) {
  SessionLaunch launch;
  launch.program = "sh";
  launch.args = {"-c", "read go; " + script};
  auto started = co_await spawn_session_under(ombrel_config_common::Uuid::v4(), launch, std::move(signals),
                                              std::move(events), StartOptions{}, test::pool());
  EXPECT_TRUE(started.has_value());
  if (!started) co_return std::nullopt;
  auto [view_tx, view_rx] = ws::conn::make_view_queue();
  cmd::Attach a;
  a.label = "test";
  a.queue = std::move(view_tx);
  a.size = {100, 30};
  auto answer = co_await started->attach(std::move(a));
  EXPECT_TRUE(answer.has_value());
  if (!answer) co_return std::nullopt;
  co_return Viewed{std::move(*started), std::move(view_rx), std::move(*answer)};
}

// Starts `script` under sh, attaches one view, claims the size and collects
// until the session shows "dead" and the output went quiet.
Seen run_script(std::string script, std::function<asio::awaitable<void>(SessionHandle&)> poke = nullptr) {
  return test::run_async<Seen>(
      [&]() -> asio::awaitable<Seen> {
        Seen seen;
        auto events = session::new_events();
        auto runner_rx = events.subscribe();
        auto viewed = co_await start_viewed(script, session::new_changes(), events);
        if (!viewed) co_return seen;
        SessionHandle& handle = viewed->handle;
        auto& view_rx = viewed->view;
        EXPECT_EQ(viewed->answer.next_seq, 1u);
        co_await handle.claim_size(viewed->answer.view_id);
        if (poke) co_await poke(handle);
        co_await handle.input("go\n");
        bool dead = false;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int idle = 0; idle < 20;) {
          if (auto m = view_rx.try_receive()) {
            idle = 0;
            if (m->kind == ws::conn::ViewMessage::Kind::Frame) {
              const auto frame = stream_of(*m);
              seen.frames.emplace_back(frame.seq, std::string(payload_text(frame)));
            } else {
              seen.events.emplace_back(m->bytes.view());
              if (seen.events.back().find("\"state\":\"dead\"") != std::string::npos) dead = true;
            }
            continue;
          }
          while (auto r = runner_rx.try_receive())
            if (r->message) seen.runner_events.push_back(*r->message);
          timer.expires_after(20ms);
          co_await timer.async_wait(asio::use_awaitable);
          if (dead) ++idle;
        }
        co_return seen;
      },
      4);
}

TEST(SessionTask, FramesAreNumberedFromOneAndTitlesPublished) {
  auto seen = run_script("printf 'a\\033]2;T\\007'");
  ASSERT_FALSE(seen.frames.empty());
  for (std::size_t i = 0; i < seen.frames.size(); ++i) EXPECT_EQ(seen.frames[i].first, i + 1);
  EXPECT_NE(seen.output().find('a'), std::string::npos);
  EXPECT_TRUE(seen.has_event("{\"ev\":\"title\",\"session_id\":"));
  EXPECT_TRUE(seen.has_event("\"title\":\"T\"}"));
}

TEST(SessionTask, KeyboardFlagQueryIsAnswered) {
  auto seen = run_script("stty raw -echo; printf '\\033[?u'; v=$(dd bs=5 count=1 2>/dev/null | od -An -c | tr -d ' '); "
                         "echo; echo \"got:$v\"");
  EXPECT_NE(seen.output().find("got:033[?0u"), std::string::npos) << seen.output();
  EXPECT_EQ(seen.output().find("\x1b[?u"), std::string::npos);
}

TEST(SessionTask, FrameInThreePiecesArrivesWhole) {
  auto seen = run_script(
      "printf '\\033[?2026hAB'; sleep 0.05; printf 'CD'; sleep 0.05; printf 'EF\\033[?2026l'; sleep 0.1");
  int whole = 0;
  for (auto& [seq, bytes] : seen.frames) {
    if (bytes.find("\x1b[?2026h") != std::string::npos) {
      EXPECT_NE(bytes.find("\x1b[?2026hABCDEF\x1b[?2026l"), std::string::npos);
      ++whole;
    }
  }
  EXPECT_EQ(whole, 1);
}

// A program that draws faster than it is read leaves many frames in one
// read; they reach the view as one frame, every byte in order.
TEST(SessionTask, FramesDrawnTogetherReachTheViewAsOneFrame) {
  std::string want, script = "printf '";
  for (int i = 0; i < 40; ++i) {
    want += "\x1b[?2026hF" + std::to_string(i) + "\x1b[?2026l";
    script += "\\033[?2026hF" + std::to_string(i) + "\\033[?2026l";
  }
  auto seen = run_script(script + "'; sleep 0.1");
  EXPECT_NE(seen.output().find(want), std::string::npos) << seen.output();
  int carrying = 0;
  for (auto& [seq, bytes] : seen.frames)
    if (bytes.find("\x1b[?2026h") != std::string::npos) ++carrying;
  // The last frame is held until the next output or its 12 ms are up.
  EXPECT_LE(carrying, 2);
}

// A program that writes without pause, more than a view's queue holds, and
// one view that reads whenever it is woken, on the session's one thread: the
// session lets the view take each frame before it reads on, so the view
// misses no frame and gets every byte. (A gap shows in the sequence numbers
// with the next frame: the newest piece that did not fit is always kept.)
TEST(SessionTask, AViewThatKeepsReadingMissesNothingOfAFlood) {
  constexpr std::uint64_t kBytes = std::uint64_t{24} << 20;
  struct Got {
    std::uint64_t bytes = 0, missed = 0;
  };
  auto got = test::run_async<Got>(
      [&]() -> asio::awaitable<Got> {
        Got got;
        auto viewed =
            co_await start_viewed("stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a",
                                  session::new_changes(), session::new_events());
        if (!viewed) co_return got;
        std::uint64_t last = viewed->answer.next_seq - 1;
        co_await viewed->handle.input("go\n");
        while (got.bytes < kBytes && got.missed == 0) {
          auto m = co_await viewed->view.receive();
          if (!m) break;
          if (m->kind != ws::conn::ViewMessage::Kind::Frame) continue;
          const auto frame = stream_of(*m);
          got.missed += frame.seq - last - 1;
          last = frame.seq;
          got.bytes += std::ranges::count(frame.payload, std::uint8_t{'a'});
        }
        co_return got;
      },
      1, std::chrono::seconds(120));
  EXPECT_EQ(got.missed, 0u);
  EXPECT_EQ(got.bytes, kBytes);
}

// A session started from a connection's strand runs apart from it: while
// that strand is held (a connection busy writing, say), the session still
// takes its program's output and offers it to its views.
TEST(SessionTask, RunsApartFromTheStrandThatStartedIt) {
  const bool seen = test::run_async<bool>(
      [&]() -> asio::awaitable<bool> {
        auto strand = asio::make_strand(test::io());
        auto started_here = [&]() -> asio::awaitable<bool> {
          auto viewed = co_await start_viewed("echo ready", session::new_changes(), session::new_events());
          if (!viewed) co_return false;
          co_await viewed->handle.input("go\n");
          // Holds this strand until the output reached the view.
          std::string output;
          for (const auto until = std::chrono::steady_clock::now() + 20s;
               output.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until;) {
            if (auto m = viewed->view.try_receive()) {
              if (m->kind == ws::conn::ViewMessage::Kind::Frame) {
                output.append(payload_text(stream_of(*m)));
              }
            } else {
              std::this_thread::sleep_for(1ms);
            }
          }
          co_return output.find("ready") != std::string::npos;
        };
        co_return co_await asio::co_spawn(strand, started_here(), asio::use_awaitable);
      },
      2);
  EXPECT_TRUE(seen);
}

TEST(SessionTask, BellGoesToTheRunnerChannel) {
  auto seen = run_script("printf '\\007'; sleep 0.1");
  bool bell = false;
  for (auto& e : seen.runner_events) bell |= e.starts_with("{\"ev\":\"bell\",\"session_id\":");
  EXPECT_TRUE(bell);
}

TEST(SessionTask, ExitThenDead) {
  auto seen = run_script("exit 7");
  std::size_t exit_at = seen.events.size(), dead_at = seen.events.size();
  for (std::size_t i = 0; i < seen.events.size(); ++i) {
    if (seen.events[i].find("\"ev\":\"exit\"") != std::string::npos &&
        seen.events[i].find("\"code\":7}") != std::string::npos)
      exit_at = i;
    if (seen.events[i].find("\"ev\":\"status\"") != std::string::npos &&
        seen.events[i].find("\"state\":\"dead\"") != std::string::npos)
      dead_at = i;
  }
  ASSERT_LT(exit_at, seen.events.size());
  ASSERT_LT(dead_at, seen.events.size());
  EXPECT_LT(exit_at, dead_at);
}

TEST(SessionTask, ClaimedSizeReachesTheChild) {
  auto seen = run_script("stty size");
  EXPECT_NE(seen.output().find("30 100"), std::string::npos) << seen.output();
  EXPECT_TRUE(seen.has_event("\"ev\":\"resize_applied\""));
}

TEST(SessionTask, SpawnFailureIsTheBridgeText) {
  auto got = test::run_async<std::string>([]() -> asio::awaitable<std::string> {
    SessionLaunch launch;
    launch.program = "ombrel-no-such-program";
    auto r = co_await spawn_session_under(ombrel_config_common::Uuid::v4(), launch, session::new_changes(),
                                          session::new_events(), StartOptions{}, test::pool());
    co_return r ? std::string("started") : r.error();
  });
  EXPECT_EQ(got, "spawn_command: No such file or directory");
}

}  // namespace
}  // namespace ombrel_runner::session

namespace ombrel_runner::session {
namespace {

TEST(SessionTask, RawDumpHoldsTheOutputAndSizeMarkers) {
  test::TempDir dir;
  // The developer switch, not OMBREL_DUMP_DIR: the variable is read once per
  // process, and this process may have read it already.
  ombrel_test::ScopedEnv home("OMBREL_HOME", dir.path().string());
  diag::RAW_DUMP.set(true);
  struct Off {
    ~Off() { diag::RAW_DUMP.set(false); }
  } off;
  run_script("printf 'hi\\001'");
  std::filesystem::path file;
  for (auto& e : std::filesystem::directory_iterator(dir / ".ombrel" / "dumps")) file = e.path();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.filename().string().size(), 32u + 4u);  // 32 hex digits and ".raw"
  const auto bytes = test::read_file(file);
  EXPECT_NE(bytes.find(std::string("\0OMBREL_RESIZE 100;30\0", 22)), std::string::npos);
  EXPECT_NE(bytes.find("hi\x01"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace ombrel_runner::session
