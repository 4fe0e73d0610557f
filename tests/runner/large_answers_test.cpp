// Answers that could outgrow one frame reach the client within it, over
// real links: an attach to a session however large its screen, however
// many views it has and however long their labels, and the restorable list
// with thousands of saved sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "proto/frame.hpp"
#include "runner/session/vt.hpp"
#include "serve_harness.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// `lines` lines of `cells` cells, every cell with colours, attributes and a
// link of its own.
std::string dressed_lines(int lines, int cells) {
  std::string out;
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < cells; ++c) {
      const int n = l * cells + c;
      const std::string rgb = std::to_string(n % 251) + ";" + std::to_string(n / 251 % 251) + ";" + std::to_string(c);
      out += "\x1b[1;3;4;38;2;" + rgb + ";48;2;" + std::to_string(l % 256) + ";" + rgb + "m";
      out += "\x1b]8;id=c" + std::to_string(n) + ";https://example.test/cell/" + std::to_string(n) + "\x1b\\";
      out += static_cast<char>('a' + n % 26);
    }
    out += "\x1b]8;;\x1b\\\x1b[0m\r\n";
  }
  return out;
}

// A session that prints `file` once it reads a line, then "END-OF".
std::tuple<std::string, std::string, std::vector<std::string>> show_type(const fs::path& file) {
  return {"show", "/bin/sh", {"-c", "read x; cat \"$0\"; printf 'END-%s\\n' OF; exec cat", file.string()}};
}

json large_attach_request(std::uint64_t id, const std::string& sid, const std::string& label) {
  return {{"op", "attach"}, {"id", id}, {"session_id", sid}, {"label", label}, {"kind", "cli"}, {"access", "rw"}};
}

// The reply frame to `request`, as it arrived.
std::optional<Received> reply_frame_to(WsClient& c, const json& request) {
  EXPECT_TRUE(c.send(control(request.dump())));
  const std::uint64_t id = request["id"];
  return c.until([&](const Received& m) { return reply_id(m) == id; });
}

// Spawns the show session, attaches a view that owns its size, sets the
// size, and lets it print; the session id and the view id.
std::pair<std::string, std::string> show(WsClient& c, std::uint16_t cols, std::uint16_t rows) {
  const json spawned = c.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "show"}});
  EXPECT_EQ(spawned["op"], "spawned") << spawned.dump();
  const std::string sid = spawned["session_id"];
  const json attached = c.ask(large_attach_request(2, sid, "owner"));
  EXPECT_EQ(attached["op"], "attached");
  const std::string view = attached["view_id"];
  const json size = {{"session_id", sid}, {"cols", cols}, {"rows", rows}, {"view_id", view}};
  EXPECT_TRUE(c.send(resize_frame(size.dump())));
  EXPECT_EQ(c.ask({{"op", "claim_size"}, {"id", 3}, {"session_id", sid}, {"view_id", view}})["op"], "ok");
  // The size reached the session when its presence says so.
  EXPECT_TRUE(c.until([&](const Received& m) {
    if (!is_event(m)) return false;
    const json j = json::parse(m.bytes.substr(1), nullptr, false);
    if (j.value("ev", "") != "presence" || j["effective_size"] != json{{"cols", cols}, {"rows", rows}}) return false;
    for (const auto& v : j["views"])
      if (v["view_id"] == view && v["is_size_owner"] == true) return true;
    return false;
  }));
  EXPECT_TRUE(c.send(stdin_frame(*ombrel_config_common::Uuid::parse(sid), "go\n")));
  const std::string sb = id_bytes(sid);
  std::string tail;
  EXPECT_TRUE(c.until([&](const Received& m) {
    if (!is_stdout(m) || m.bytes.compare(1, 16, sb) != 0) return false;
    tail += m.bytes.substr(25);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    return tail.find("END-OF") != std::string::npos;
  }, 120000ms));
  return {sid, view};
}

std::string snapshot_of(const json& reply) {
  const auto bytes = ombrel_config_common::base64_decode(reply.value("snapshot_b64", ""));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(not base64)");
}

TEST(LargeAnswers, AttachToAScreenOfDressedCellsAtTheLargestSize) {
  TempDir dir;
  write_file(dir / "screen", dressed_lines(150, 100));
  TestRunner runner(resolved_with({show_type(dir / "screen")}));
  WsClient owner(runner.socket());
  const auto [sid, view] = show(owner, 1000, 1000);

  WsClient c(runner.socket());
  const auto r = reply_frame_to(c, large_attach_request(7, sid, "late"));
  ASSERT_TRUE(r);
  EXPECT_LE(r->bytes.size(), ombrel_proto::FRAME_MAX);
  const json reply = json::parse(r->bytes.substr(1));
  ASSERT_EQ(reply["op"], "attached") << reply.dump().substr(0, 300);
  // Not even the live screen without its links fits the snapshot's
  // ceiling: the view starts from a blank screen and the output to come.
  EXPECT_EQ(snapshot_of(reply), "\x1b[?1049l\x1b[2J\x1b[H");
}

TEST(LargeAnswers, AttachToASessionWithManyViewsOfLongLabelsBesideAFullSnapshot) {
  TempDir dir;
  // Dressed history that fills the snapshot up to its ceiling, under a
  // plain screen.
  std::string text = dressed_lines(60, 79);
  for (int i = 0; i < 30; ++i) text += "plain " + std::to_string(i) + "\r\n";
  write_file(dir / "screen", text);
  TestRunner runner(resolved_with({show_type(dir / "screen")}));
  WsClient owner(runner.socket());
  const auto [sid, owner_view] = show(owner, 80, 24);

  WsClient crowd(runner.socket());
  for (int i = 0; i < 16; ++i) {
    const std::string label = "view " + std::to_string(i) + " " + std::string(5000, static_cast<char>('a' + i));
    ASSERT_EQ(crowd.ask(large_attach_request(100 + static_cast<std::uint64_t>(i), sid, label))["op"], "attached");
  }

  WsClient c(runner.socket());
  const auto r = reply_frame_to(c, large_attach_request(7, sid, "late"));
  ASSERT_TRUE(r);
  EXPECT_LE(r->bytes.size(), ombrel_proto::FRAME_MAX);
  const json reply = json::parse(r->bytes.substr(1));
  ASSERT_EQ(reply["op"], "attached") << reply.dump().substr(0, 300);
  const std::string snapshot = snapshot_of(reply);
  EXPECT_GT(snapshot.size(), vt::kSnapshotCeiling - 8000) << "the history should fill the snapshot";
  EXPECT_LE(snapshot.size(), vt::kSnapshotCeiling);
  // The list keeps the new view and the size owner; the views left out are
  // in the next presence.
  bool own = false, size_owner = false;
  for (const auto& v : reply["present"]) {
    own |= v["view_id"] == reply["view_id"];
    size_owner |= v["view_id"] == owner_view && v["is_size_owner"] == true;
  }
  EXPECT_TRUE(own);
  EXPECT_TRUE(size_owner);
  EXPECT_LT(reply["present"].size(), 18u);

  // The next presence, too, fits one frame and names the size owner.
  ASSERT_EQ(crowd.ask(large_attach_request(200, sid, "one more"))["op"], "attached");
  const auto presence = c.until([&](const Received& m) {
    return is_event(m) && json::parse(m.bytes.substr(1), nullptr, false).value("ev", "") == "presence";
  });
  ASSERT_TRUE(presence);
  EXPECT_LE(presence->bytes.size(), ombrel_proto::FRAME_MAX);
  bool named = false;
  const json presented = json::parse(presence->bytes.substr(1));
  for (const auto& v : presented["views"])
    named |= v["view_id"] == owner_view && v["is_size_owner"] == true;
  EXPECT_TRUE(named);
}

// A record of open-sessions.json.
json saved(const std::string& id, int n, std::int64_t ts) {
  return {{"session_id", id},       {"session_type", "shell"}, {"cwd", "/home/ann/project-" + std::to_string(n)},
          {"prior", ""},            {"name", "saved " + std::to_string(n)}, {"params", json::array()},
          {"user_name", ""},        {"last_ts", ts},           {"alert_since", 0},
          {"alert_quiet", false},   {"launch", json::object()}};
}

TEST(LargeAnswers, TwentyThousandSavedSessionsGiveTheNewestThatFitOneFrame) {
  TempDir dir;
  const fs::path t = dir.path();
  fs::create_directories(t / "bin");
  fs::create_directories(t / "state/.ombrel");
  // Saved in no order of time.
  constexpr int kSaved = 20000;
  json sessions = json::array();
  std::map<std::string, std::pair<int, std::int64_t>> planted;  // id: place in the file, time
  for (int i = 0; i < kSaved; ++i) {
    const std::string id = ombrel_config_common::Uuid::v4().to_string();
    const std::int64_t ts = 1'700'000'000'000 + static_cast<std::int64_t>((i * 7919) % kSaved) * 1000;
    planted[id] = {i, ts};
    sessions.push_back(saved(id, i, ts));
  }
  write_file(t / "state/.ombrel/open-sessions.json", json{{"sessions", sessions}}.dump());

  ServeHarness harness(t, t / "bin", {});
  ASSERT_FALSE(harness.socket().empty()) << harness.log();
  WsClient c(harness.socket());
  const auto r = reply_frame_to(c, {{"op", "list_restorable"}, {"id", 9}});
  ASSERT_TRUE(r);
  EXPECT_LE(r->bytes.size(), ombrel_proto::FRAME_MAX);
  const json reply = json::parse(r->bytes.substr(1));
  ASSERT_EQ(reply["op"], "restorable") << reply.dump().substr(0, 300);
  const auto& rows = reply["sessions"];
  ASSERT_GT(rows.size(), 100u);
  ASSERT_LT(rows.size(), static_cast<std::size_t>(kSaved));
  // The newest that fit, in the file's order.
  std::int64_t oldest_sent = INT64_MAX;
  int last_place = -1;
  for (const auto& row : rows) {
    const auto& [place, ts] = planted.at(row["session_id"].get<std::string>());
    EXPECT_EQ(row["last_ts"], ts);
    EXPECT_GT(place, last_place);
    last_place = place;
    oldest_sent = std::min(oldest_sent, ts);
  }
  const std::int64_t newest = 1'700'000'000'000 + static_cast<std::int64_t>(kSaved - 1) * 1000;
  EXPECT_EQ(oldest_sent, newest - static_cast<std::int64_t>(rows.size() - 1) * 1000);
}

}  // namespace
}  // namespace ombrel_runner::test
