// The runner end to end in process: two Beast clients on a real AF_UNIX
// socket, a real shell in a pseudo-terminal (SHELL=/bin/sh, a home of its
// own with PS1='$ '), the frames written by hand. The same scenario runs
// from outside, with pyte as the terminal, in e2e_python_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "runner/ws/conn.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string stdout_of(const std::vector<Received>& frames, const std::string& sid_bytes) {
  std::string out;
  for (const auto& f : frames) {
    if (is_stdout(f) && f.bytes.compare(1, 16, sid_bytes) == 0) out += f.bytes.substr(25);
  }
  return out;
}

bool is_list_push(const Received& r) { return reply_id(r) == 0u && reply_op(r) == "sessions"; }

class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    std::ofstream(home_ / ".profile") << "PS1='$ '\nexport PS1\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("ENV");
  }
  TempDir tmp_;
  fs::path home_;
};

TEST_F(E2e, ShellSessionThroughTwoConnections) {
  TestRunner runner;
  WsClient a(runner.socket());
  WsClient b(runner.socket());

  // 1. spawn
  const json spawned = a.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "shell"}, {"cwd", home_.string()}});
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();
  const std::string sid = spawned["session_id"];
  const auto id = *ombrel_config_common::Uuid::parse(sid);
  const std::string sid_bytes(reinterpret_cast<const char*>(id.bytes.data()), 16);

  // 2. attach A: the reply before any output of the view
  const json attach = {{"op", "attach"}, {"id", 2}, {"session_id", sid}, {"label", "e2e"}, {"kind", "cli"}, {"access", "rw"}};
  ASSERT_TRUE(a.send(control(attach.dump())));
  auto first = a.until([&](const Received& m) { return reply_id(m) == 2u || is_stdout(m); });
  ASSERT_TRUE(first);
  ASSERT_EQ(reply_id(*first), 2u) << "output came before the attach reply";
  const json att = body(*first);
  ASSERT_EQ(att["op"], "attached");
  for (const char* key : {"view_id", "base_seq", "next_seq", "effective_size", "present", "cursor_visible"})
    EXPECT_TRUE(att.contains(key)) << key;
  const std::string view_a = att["view_id"];

  // 3. B attaches as the reference
  const json att_b = b.ask({{"op", "attach"}, {"id", 2}, {"session_id", sid}, {"label", "ref"}, {"kind", "cli"}, {"access", "ro"}});
  ASSERT_EQ(att_b["op"], "attached");

  // 4. type into A; every output frame's seq is one more than the last
  std::vector<Received> seen_a;
  auto collect_a = [&](const std::string& needle) {
    return a.until([&](const Received& m) {
      seen_a.push_back(m);
      return stdout_of(seen_a, sid_bytes).find(needle) != std::string::npos;
    });
  };
  // Output frames may also arrive while a reply is awaited: the numbering
  // is checked over everything A received, in arrival order.
  auto expect_consecutive_seqs = [&] {
    std::uint64_t last_seq = 0;
    for (const auto& m : a.arrived) {
      if (!is_stdout(m) || m.bytes.compare(1, 16, sid_bytes) != 0) continue;
      const std::uint64_t s = seq_of(m);
      if (last_seq != 0) {
        EXPECT_EQ(s, last_seq + 1);
      }
      last_seq = s;
    }
  };
  ASSERT_TRUE(a.send(stdin_frame(id, "echo e2e-$((6*7))\r")));
  ASSERT_TRUE(collect_a("e2e-42"));

  // 5. claim the size, resize, ask the terminal
  EXPECT_EQ(a.ask({{"op", "claim_size"}, {"id", 3}, {"session_id", sid}, {"view_id", view_a}})["op"], "ok");
  ASSERT_TRUE(a.send(resize_frame(json{{"session_id", sid}, {"cols", 100}, {"rows", 30}, {"view_id", view_a}}.dump())));
  ASSERT_TRUE(a.send(stdin_frame(id, "stty size\r")));
  ASSERT_TRUE(collect_a("30 100"));
  expect_consecutive_seqs();

  // 6. detach A: its input is dropped; B starts output that comes later
  EXPECT_EQ(a.ask({{"op", "detach"}, {"id", 5}, {"session_id", sid}, {"view_id", view_a}})["op"], "ok");
  ASSERT_TRUE(a.send(stdin_frame(id, "echo LOST\r")));
  ASSERT_TRUE(b.send(stdin_frame(id, "(sleep 1; echo late-output)&\r")));
  std::vector<Received> seen_b;
  ASSERT_TRUE(b.until([&](const Received& m) {
    seen_b.push_back(m);
    const std::string out = stdout_of(seen_b, sid_bytes);
    return out.find("late-output\r\n") != std::string::npos;
  }));

  // 7. re-attach from a whole screen
  const json again = a.ask({{"op", "attach"}, {"id", 6}, {"session_id", sid}, {"label", "e2e"}, {"kind", "cli"}, {"access", "rw"}});
  ASSERT_EQ(again["op"], "attached");
  EXPECT_EQ(again["effective_size"], json::parse(R"({"cols":100,"rows":30})"));
  const auto snap = ombrel_config_common::base64_decode(again["snapshot_b64"].get<std::string>());
  ASSERT_TRUE(snap);
  const std::string screen(snap->begin(), snap->end());
  EXPECT_NE(screen.find("e2e-42"), std::string::npos);
  EXPECT_NE(screen.find("late-output"), std::string::npos);
  EXPECT_EQ(screen.find("LOST"), std::string::npos);

  // 9. kill: ok, this client's list, then the others rebuild theirs
  const json killed = a.ask({{"op", "kill"}, {"id", 9}, {"session_id", sid}});
  EXPECT_EQ(killed["op"], "ok");
  auto without_s = [&](const Received& m) {
    if (!is_list_push(m)) return false;
    const json list = body(m);
    for (auto& s : list["sessions"])
      if (s["session_id"] == sid) return false;
    return true;
  };
  EXPECT_TRUE(a.until(without_s));
  EXPECT_TRUE(b.until(without_s));
}

TEST(E2eNotices, AConnectionSkipsItsOwnNumber) {
  TestRunner runner;
  const std::uint64_t number_a = ws::conn::CONN_SEQ.load();
  WsClient a(runner.socket());
  EXPECT_EQ(a.ask({{"op", "list"}, {"id", 1}})["op"], "sessions");
  WsClient b(runner.socket());
  EXPECT_EQ(b.ask({{"op", "list"}, {"id", 1}})["op"], "sessions");

  runner.state().changes.send(number_a);
  ASSERT_TRUE(b.until(is_list_push));
  runner.state().changes.send(0);
  ASSERT_TRUE(b.until(is_list_push));
  ASSERT_TRUE(a.until(is_list_push));
  EXPECT_EQ(a.ask({{"op", "list"}, {"id", 2}})["op"], "sessions");
  std::size_t pushes_a = 1;
  for (auto& m : a.skipped) pushes_a += is_list_push(m) ? 1 : 0;
  EXPECT_EQ(pushes_a, 1u);
  // A push comes with the restorable list.
  EXPECT_TRUE(b.until([](const Received& m) { return reply_id(m) == 0u && reply_op(m) == "restorable"; }));
}

TEST(E2eViews, RefusalsAndForeignViews) {
  cli::Resolved types = resolved_with({{"cat", "/bin/cat", {}}, {"compacting", "/bin/cat", {}}});
  types.session_types.back().agent = "claude";  // takes a compaction threshold
  TestRunner runner(std::move(types));
  WsClient a(runner.socket());
  WsClient b(runner.socket());
  const std::string unknown = ombrel_config_common::Uuid::v4().to_string();
  EXPECT_EQ(a.ask({{"op", "attach"}, {"id", 1}, {"session_id", unknown}, {"label", "x"}, {"kind", "cli"}, {"access", "rw"}}),
            json::parse(R"({"op":"error","id":1,"message":"unknown session"})"));
  const std::string sid = a.ask({{"op", "spawn"}, {"id", 2}, {"session_type", "cat"}})["session_id"];
  const json att_b = b.ask({{"op", "attach"}, {"id", 3}, {"session_id", sid}, {"label", "b"}, {"kind", "cli"}, {"access", "rw"}});
  const std::string view_b = att_b["view_id"];
  // A names B's view: ok, and nothing changes for B.
  EXPECT_EQ(a.ask({{"op", "detach"}, {"id", 4}, {"session_id", sid}, {"view_id", view_b}})["op"], "ok");
  EXPECT_EQ(a.ask({{"op", "claim_size"}, {"id", 5}, {"session_id", sid}, {"view_id", view_b}})["op"], "ok");
  const auto id = *ombrel_config_common::Uuid::parse(sid);
  ASSERT_TRUE(b.send(stdin_frame(id, "still-here\n")));
  std::string out;
  EXPECT_TRUE(b.until([&](const Received& m) {
    if (is_stdout(m)) out += m.bytes.substr(25);
    return out.find("still-here\r\nstill-here") != std::string::npos;
  }));

  // rename: 250 characters keep their first 200 (whole characters).
  std::string name;
  for (int i = 0; i < 250; ++i) name += "é";
  EXPECT_EQ(a.ask({{"op", "rename_session"}, {"id", 6}, {"session_id", sid}, {"name", name}})["op"], "ok");
  EXPECT_EQ(a.ask({{"op", "rename_session"}, {"id", 7}, {"session_id", unknown}, {"name", "x"}})["message"],
            "no such session");
  // thresholds: the range first, then the session, its type, and last the
  // plugin link this runner does not have
  const std::string compacting = a.ask({{"op", "spawn"}, {"id", 8}, {"session_type", "compacting"}})["session_id"];
  struct Threshold {
    std::string session;
    int percent;
    std::string message;
  };
  const Threshold thresholds[] = {
      {sid, 100, "a threshold is 0 to 99 percent, not 100"},
      {unknown, 150, "a threshold is 0 to 99 percent, not 150"},
      {unknown, 99, "unknown session"},
      {sid, 99, "the session's type takes no compaction threshold"},
      {compacting, 99, "the session has no link to its plugin"},
  };
  std::uint64_t n = 30;
  for (const auto& t : thresholds) {
    EXPECT_EQ(a.ask({{"op", "set_compact_at"}, {"id", n++}, {"session_id", t.session}, {"percent", t.percent}})["message"],
              t.message)
        << t.session << " " << t.percent;
  }
  for (const char* op : {"seen", "redraw"}) {
    EXPECT_EQ(a.ask({{"op", op}, {"id", 11}, {"session_id", unknown}})["op"], "ok") << op;
  }
  EXPECT_EQ(a.ask({{"op", "mute"}, {"id", 12}, {"session_id", unknown}, {"on", true}})["op"], "ok");
  EXPECT_EQ(a.ask({{"op", "put_off_restart"}, {"id", 13}, {"session_id", unknown}})["message"], "unknown session");
  EXPECT_EQ(a.ask({{"op", "put_off_restart"}, {"id", 14}, {"session_id", sid}})["op"], "ok");
  EXPECT_EQ(a.ask({{"op", "set_session_mail"}, {"id", 15}, {"session_id", sid}})["message"],
            "this runner has no message bus");

  // kill during a restart: refused, no list, no notice
  {
    std::optional<session::SessionHandle> handle;
    runner.run([&]() -> boost::asio::awaitable<void> {
      auto lock = co_await runner.state().sessions->mutex.lock();
      handle = runner.state().sessions->map.at(id);
    });
    handle->cells->restarting.store(true);
    auto rx = runner.state().changes.subscribe();
    EXPECT_EQ(a.ask({{"op", "kill"}, {"id", 16}, {"session_id", sid}})["message"], "that session is being restarted");
    EXPECT_FALSE(rx.try_receive());
    handle->cells->restarting.store(false);
  }
  // kill of an unknown id: ok, a list, and the other connection hears of it
  EXPECT_EQ(a.ask({{"op", "kill"}, {"id", 17}, {"session_id", unknown}})["op"], "ok");
  EXPECT_TRUE(a.until(is_list_push));
  EXPECT_EQ(a.ask({{"op", "kill"}, {"id", 18}, {"session_id", sid}})["op"], "ok");
}

}  // namespace
}  // namespace ombrel_runner::test
