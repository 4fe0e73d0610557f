// A session restart end to end through the harness runner-e2e-serve --bus:
// the bus is told of the restart when it is announced, before the old
// program is asked to end, so a message waiting for a Codex session that
// has not come up yet is kept while that program ends, even when it refuses
// to end and the restart is given up.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "serve_harness.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status kind of message `msg_id` wherever it stands in `j`.
std::optional<std::string> status_kind(const json& j, const std::string& msg_id) {
  if (j.is_object()) {
    if (j.value("msg_id", "") == msg_id && j.contains("status")) return j["status"].value("kind", "");
    for (const auto& [k, v] : j.items())
      if (auto found = status_kind(v, msg_id)) return found;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (auto found = status_kind(v, msg_id)) return found;
  }
  return std::nullopt;
}

// The mailbox of the Codex session, from a bus list; `offline` tells
// whether the list shows it offline.
struct Mailbox {
  std::string id;
  bool offline = false;
};

std::optional<Mailbox> codex_mailbox(const json& listed) {
  const json* boxes = find_key(listed, "mailboxes");
  if (!boxes) return std::nullopt;
  for (const auto& m : (*boxes)["mailboxes"])
    if (m.value("kind", "") == "codex") return Mailbox{m["id"], m.contains("offline_since_ms")};
  return std::nullopt;
}

TEST(RestartE2e, TheBusKeepsAMailboxFromTheAnnouncementOn) {
  OMBREL_REQUIRE_REFERENCE(fs::exists(beside_tests("runner-e2e-serve")), "runner-e2e-serve is not built");
  TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  // The agent: knows --no-daemon, never comes up (it shows no title) and
  // ignores every request to end; only SIGKILL ends it.
  write_file(bin / "codex",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  --help) echo 'Usage: codex [OPTIONS]'; echo '  --no-daemon  stay in front'; exit 0;;\n"
             "  queue) exit 0;;\n"
             "esac\n"
             "trap '' TERM HUP INT QUIT\n"
             "while :; do sleep 1; done\n",
             true);
  ServeHarness harness(t, bin, {"--bus", "--monitor-period", "150"});
  ASSERT_FALSE(harness.socket().empty()) << harness.log();
  WsClient client(harness.socket());
  ASSERT_NE(connect_agent(client, "codex")["op"], "error");
  // A conversation taken up again: the session has its thread and comes up.
  const json spawned = client.ask({{"op", "resume"},
                                   {"id", 3},
                                   {"session_type", "codex"},
                                   {"prior_session_id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
                                   {"cwd", t.string()}},
                                  15s);
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump() << harness.log();
  const std::string sid = spawned["session_id"];

  std::uint64_t id = 10;
  std::optional<Mailbox> box;
  for (int i = 0; i < 600 && !box; ++i) {
    box = codex_mailbox(client.ask({{"op", "bus_list"}, {"id", ++id}}));
    if (!box) client.next(50ms);
  }
  ASSERT_TRUE(box && !box->offline) << harness.log();

  // The session has not come up: the message waits for it.
  const json sent = client.ask({{"op", "bus_system"}, {"id", ++id}, {"to", box->id}, {"template", "status"}});
  ASSERT_EQ(sent.value("op", ""), "bus_sent") << sent.dump();
  const std::string msg_id = sent["message"]["msg_id"];
  ASSERT_EQ(sent["message"]["status"]["kind"], "queued") << sent.dump();

  // The restart: its end requests go unheard, so it is given up.
  const auto kids = harness.children_named("codex");
  ASSERT_EQ(kids.size(), 1u) << harness.log();
  const std::uint64_t restart_id = ++id;
  ASSERT_TRUE(client.send(control(json{{"op", "restart"}, {"id", restart_id}, {"session_id", sid}}.dump())));
  const auto refused = client.until([&](const Received& m) { return reply_id(m) == restart_id; }, 60s);
  ASSERT_TRUE(refused) << harness.log();
  EXPECT_EQ(body(*refused)["message"], "the session's process did not end, so it was not restarted");

  // The program ends after all; the mailbox goes offline and its message
  // stays queued.
  ASSERT_EQ(::kill(-kids[0], SIGKILL), 0);
  json listed;
  for (int i = 0; i < 600; ++i) {
    listed = client.ask({{"op", "bus_list"}, {"id", ++id}});
    box = codex_mailbox(listed);
    if (box && box->offline) break;
    client.next(50ms);
  }
  ASSERT_TRUE(box && box->offline) << listed.dump() << harness.log();
  EXPECT_EQ(status_kind(listed, msg_id), "queued") << listed.dump();
  EXPECT_EQ(harness.logged("the session ended before it came up"), 0u) << harness.log();
}

}  // namespace
}  // namespace ombrel_runner::test
