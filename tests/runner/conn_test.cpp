// A client connection end to end: a Beast client over a real AF_UNIX
// socket, the runner's connection task on the other side, a /bin/cat
// session in a real pseudo-terminal.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using ombrel_test::LogCapture;
using json = nlohmann::json;

// Drives a TestRunner through WsClient connections on its socket. Requests are JSON control frames
// whose replies carry the request's id; other frames are told apart by their first byte. Since a
// bad frame draws no reply, the cases follow it with a request that must be answered, which shows
// that the connection survived. The idle and encryption cases pass their own ConnOptions to
// shorten the timers, and the encryption case also passes a codec.
TEST(Conn, ListCommandsAndUnknownOps) {
  TestRunner runner;
  WsClient c(runner.socket());
  const json types = c.ask(3, R"({"op":"list_commands","id":3})");
  EXPECT_EQ(types["op"], "session_types");
  bool has_shell = false;
  for (auto& t : types["types"]) has_shell |= t["id"] == "shell";
  EXPECT_TRUE(has_shell);
  for (auto& t : types["types"]) {
    EXPECT_EQ(t["grabbable"], false);         // take-over is off here
    EXPECT_EQ(t["takes_compact_at"], false);  // no plugin links
  }
  // Two op names lead to the same list.
  EXPECT_EQ(c.ask(4, R"({"op":"list_session_types","id":4})")["types"], types["types"]);

  const json refused = c.ask(7, R"({"op":"nope","id":7})");
  EXPECT_EQ(refused, json::parse(R"({"op":"error","id":7,"message":"runner 0.8.7 cannot handle request `nope`"})"));
  // A known op with a field of the wrong type: the same refusal, naming it.
  const json bad_field = c.ask(8, R"({"op":"kill","id":8,"session_id":5})");
  EXPECT_EQ(bad_field["message"], "runner 0.8.7 cannot handle request `kill`");
  // Bus requests on a runner without a bus.
  EXPECT_EQ(c.ask(9, R"({"op":"bus_list","id":9})")["message"], "this runner has no message bus");
  // A member no field reads may hold any number or escape the grammar allows.
  EXPECT_EQ(c.ask(10, R"({"op":"list","id":10,"x":1e400})")["op"], "sessions");
  EXPECT_EQ(c.ask(11, R"({"op":"nope","id":11,"x":"\ud800"})")["message"],
            "runner 0.8.7 cannot handle request `nope`");
}

TEST(Conn, BadFramesAreIgnoredWithoutAReply) {
  LogCapture log;
  TestRunner runner;
  WsClient c(runner.socket());
  c.ask(1, R"({"op":"list","id":1})");  // the connection is up
  const auto sid = ombrel_config_common::Uuid::v4();
  const std::string sid_text = sid.to_string();
  // Of these 16 frames 13 are logged as ignored. The empty input, the valid Resize without a view
  // and the upload chunk are well formed and are dropped without that line. The Stdin header takes
  // 25 bytes, so the frame cut to 24 is too short. The second Resize names cols twice, and 70000
  // in the first is more than 16 bits hold.
  const std::vector<std::string> frames = {
      std::string(),
      stdin_frame(sid, "").substr(0, 24),
      stdin_frame(sid, ""),  // 25 bytes: empty input, no view: dropped
      resize_frame(R"({"session_id":")" + sid_text + R"(","cols":70000,"rows":30})"),
      resize_frame(R"({"session_id":")" + sid_text + R"(","cols":80,"cols":81,"rows":30})"),
      resize_frame(R"({"session_id":")" + sid_text + R"(","cols":80,"rows":30,"mode":"wild"})"),
      resize_frame(R"({"session_id":")" + sid_text + R"(","cols":80,"rows":30})"),  // no view: nothing happens
      std::string(1, '\x00') + std::string(30, 'a'),
      std::string(1, '\x02') + R"({"ev":"bell"})",
      std::string(1, '\x06') + std::string(30, 'g'),
      std::string(1, '\x10') + "{}",
      std::string(1, '\x11') + "{}",
      std::string(1, '\x09'),
      control(R"({"op":"list","id":5} x)"),
      control(R"({"op":"list"})"),
      std::string(1, '\x05') + std::string(30, 'u'),  // a chunk for no upload
  };
  // Ids from 100 up cannot be mistaken for the 1 and 5 used in the other requests.
  std::uint64_t id = 100;
  for (const auto& f : frames) {
    ASSERT_TRUE(c.send(f));
    // The very next message must carry this request's id, so a reply to the bad frame before it
    // would show up as a mismatch.
    ASSERT_TRUE(c.send(control(R"({"op":"list_commands","id":)" + std::to_string(id) + "}")));
    auto r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_id(*r), id) << "frame of " << f.size() << " bytes answered";
    ++id;
  }
  // Read after the last reply, when the frames sent ahead of that request have been dealt with.
  const auto lines = log.lines();
  // Empty, short Stdin, three bad Resizes, kinds 0 2 6 16 17 9, trailing text, no id.
  EXPECT_EQ(count_lines(lines, "ignored inbound frame"), 13u);
  EXPECT_EQ(count_lines(lines, "ignored inbound frame op=\"none\" len=0"), 1u);
}

// Only a sealed frame has a ceiling; the message cap of a plain link is in
// link_limits_test.cpp.
TEST(Conn, AMessageLongerThanAFramePassesAPlainLink) {
  TestRunner runner;
  WsClient c(runner.socket());
  c.ask(1, R"({"op":"list","id":1})");
  // The kind byte and FRAME_MAX bytes make FRAME_MAX + 1, one more than a sealed frame may have.
  ASSERT_TRUE(c.send(std::string(1, '\x01') + std::string(ombrel_proto::FRAME_MAX, 'x')));
  EXPECT_EQ(c.ask(2, R"({"op":"list","id":2})")["op"], "sessions");
  EXPECT_FALSE(c.ended());
}

TEST(Conn, AFrameOfExactlyTheLimitPasses) {
  TestRunner runner;
  WsClient c(runner.socket());
  // Here the kind byte is part of the count: 1 + (FRAME_MAX - 1) is exactly FRAME_MAX.
  ASSERT_TRUE(c.send(std::string(1, '\x01') + std::string(ombrel_proto::FRAME_MAX - 1, 'x')));
  EXPECT_EQ(c.ask(2, R"({"op":"list","id":2})")["op"], "sessions");
}

TEST(Conn, SignalTextsArriveAsEventFrames) {
  TestRunner runner;
  WsClient a(runner.socket());
  WsClient b(runner.socket());
  // Both clients get an answer first, so both connections are up before the event is sent.
  a.ask(1, R"({"op":"list","id":1})");
  b.ask(1, R"({"op":"list","id":1})");
  const std::string text = R"({"ev":"bell","session_id":"01234567-89ab-cdef-0123-456789abcdef"})";
  runner.state().events.send(text);
  for (auto* c : {&a, &b}) {
    auto r = c->until(is_event);
    ASSERT_TRUE(r);
    // The text arrives unchanged behind the event kind byte.
    EXPECT_EQ(r->bytes, "\x02" + text);
  }
}

TEST(Conn, ASilentLocalPeerIsClosedAndAnOwnerNever) {
  // One capture spans all three runners, so the single closing line counted at the end must cover
  // the silent local peer alone.
  LogCapture log;
  ws::conn::ConnOptions quick;
  // With a tick of 100 ms a peer is over the 300 ms limit after a few ticks. The 5000 ms wait for
  // the closing is only slack, while the 800 ms waits below are well past the limit and show that
  // a connection stays.
  quick.idle_timeout = 300ms;
  quick.tick = 100ms;
  {
    TestRunner runner(cli::Resolved::for_ardu(), ws::conn::ClientKind::local, quick);
    WsClient silent(runner.socket(), /*answer=*/false);
    std::size_t seen = 0;
    EXPECT_TRUE(silent.silent_wait_end(5000ms, &seen));
    EXPECT_GT(seen, 0u);  // pinged before it was closed
  }
  {
    TestRunner runner(cli::Resolved::for_ardu(), ws::conn::ClientKind::owner, quick);
    WsClient silent(runner.socket(), /*answer=*/false);
    std::size_t seen = 0;
    EXPECT_FALSE(silent.silent_wait_end(800ms, &seen));
    EXPECT_EQ(seen, 0u);  // never pinged
  }
  {
    // A peer that answers the pings stays.
    TestRunner runner(cli::Resolved::for_ardu(), ws::conn::ClientKind::local, quick);
    // This client answers pings by default. More than two of them within the 800 ms show that the
    // runner went on checking a peer that stayed.
    WsClient answering(runner.socket());
    EXPECT_FALSE(answering.wait_end(800ms));
    EXPECT_GT(answering.pings(), 2);
  }
  EXPECT_EQ(count_lines(log.lines(), " INFO ombrel_runner::ws::conn: connection idle > IDLE_TIMEOUT — closing (peer gone)"),
            1u);
}

TEST(Conn, CatInAPseudoTerminalOnlyAttachedInputReachesIt) {
  TestRunner runner(resolved_with({{"cat", "/bin/cat", {}}}));
  WsClient c(runner.socket());
  const json spawned = c.ask(1, R"({"op":"spawn","id":1,"session_type":"cat"})");
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();
  const std::string sid_text = spawned["session_id"];
  const auto sid = *ombrel_config_common::Uuid::parse(sid_text);

  // Sent on the same connection ahead of the attach, so it is handled while the session has no
  // view.
  ASSERT_TRUE(c.send(stdin_frame(sid, "early\n")));  // no view yet: dropped
  const json attached =
      c.ask(2, R"({"op":"attach","id":2,"session_id":")" + sid_text + R"(","label":"t","kind":"cli","access":"rw"})");
  ASSERT_EQ(attached["op"], "attached") << attached.dump();
  EXPECT_EQ(attached["effective_size"], json::parse(R"({"cols":80,"rows":24})"));

  ASSERT_TRUE(c.send(stdin_frame(sid, "late\n")));
  std::string output;
  // The terminal echoes the typed line with "\r\n" and cat then writes it back, so "late\r\nlate"
  // proves that the input went through cat and not just the echo. Output may be split over several
  // frames, so it is collected without the 25 header bytes of each.
  auto r = c.until([&](const Received& m) {
    if (is_stdout(m)) output += m.bytes.substr(25);
    return output.find("late\r\nlate") != std::string::npos;
  });
  ASSERT_TRUE(r) << output;
  EXPECT_EQ(output.find("early"), std::string::npos);
  EXPECT_EQ(c.ask(3, R"({"op":"kill","id":3,"session_id":")" + sid_text + R"("})")["op"], "ok");
}

// A codec that marks each frame: "S" then the frame.
class MarkCodec final : public ws::conn::NoiseCodec {
 public:
  // The empty check must come before the first byte is read. The error text given here is the one
  // expected in the log line when the connection is dropped.
  std::expected<std::string, std::string> open(std::string_view sealed) override {
    if (sealed.empty() || sealed[0] != 'S') return std::unexpected(std::string("decrypt error"));
    return std::string(sealed.substr(1));
  }
  std::expected<std::string, std::string> seal(std::string_view frame) override { return "S" + std::string(frame); }
};

TEST(Conn, AnEncryptedLinkSealsEveryFrameAndEndsOnABadOne) {
  LogCapture log;
  ws::conn::ConnOptions quick;
  quick.tick = 100ms;
  // The codec comes from a factory that hands over ownership of a new one.
  TestRunner runner(cli::Resolved::for_ardu(), ws::conn::ClientKind::remote, quick,
                    [] { return std::make_unique<MarkCodec>(); });
  WsClient c(runner.socket());
  ASSERT_TRUE(c.send("S" + control(R"({"op":"list_commands","id":3})")));
  auto r = c.next();
  ASSERT_TRUE(r);
  // The mark comes first, then kind byte 3 of a control frame, so the JSON starts at offset 2.
  ASSERT_EQ(r->bytes.substr(0, 2), "S\x03");
  EXPECT_EQ(json::parse(r->bytes.substr(2))["op"], "session_types");
  // A remote connection has no rights: no ssh terminal types, admin refusals.
  EXPECT_FALSE(c.wait_end(300ms));
  EXPECT_GT(c.pings(), 0);  // pings go unsealed
  // Without the mark, open() fails. That ends the connection, unlike a malformed frame on a plain
  // link, which is only ignored.
  ASSERT_TRUE(c.send(control(R"({"op":"list","id":4})")));
  EXPECT_TRUE(c.wait_end());
  EXPECT_EQ(count_lines(log.lines(),
                        " WARN ombrel_runner::ws::conn: noise open failed — dropping the connection error=\"decrypt error\""),
            1u);
}

TEST(Conn, RandomFramesNeverHurt) {
  TestRunner runner;
  WsClient c(runner.socket());
  std::mt19937 rng(42);
  // A plain char array, so that kind 0 is an ordinary entry; std::size counts ten kinds with no
  // terminator among them.
  const char kinds[] = {0, 1, 2, 3, 4, 5, 6, 16, 17, 99};
  const std::string pieces[] = {R"({"op":)", R"("list")", R"("attach")", R"("id":)", "7", "[", "]", "{", "}", ",",
                                "\"session_id\":", "\"00000000-0000-0000-0000-000000000000\"", "\"cols\":", "1e3",
                                "null", "\xff", "\"\\u0000\""};
  for (int i = 0; i < 1500; ++i) {
    std::string f(1, kinds[rng() % std::size(kinds)]);
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      // About one part in three is a random byte and the rest are JSON fragments, so that some
      // frames look more like requests than pure noise would.
      if (rng() % 3 == 0) {
        f.push_back(static_cast<char>(rng() % 256));
      } else {
        f += pieces[rng() % std::size(pieces)];
      }
    }
    ASSERT_TRUE(c.send(f)) << i;
  }
  // An answer after 1500 random frames shows that both the runner and this connection came
  // through.
  EXPECT_EQ(c.ask(77777, R"({"op":"list","id":77777})")["op"], "sessions");
}

}  // namespace
}  // namespace ombrel_runner::test
