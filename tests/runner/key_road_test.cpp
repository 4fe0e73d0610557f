// The road of a key from a client to the program, and of its echo back, over
// a real link to a real pseudo-terminal: every key arrives, in the order it
// was typed, whichever road each one takes (typed by the link's reader, or
// queued behind a request, a resize or a full session queue), and the
// output of several views reaches each of them whole and in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// `cat` in a terminal left as it starts: the terminal echoes every key as
// the runner writes it, in the order of the writes (cat itself prints
// nothing until a line ends, and no key here ends one).
cli::Resolved echo_cat() { return resolved_with({{"cat", "/bin/cat", {}}}); }

std::string key_at(std::size_t i) { return std::string(1, static_cast<char>('a' + i % 26)); }

// Reads Stdout frames onto `output` until it holds `want` bytes.
void read_output(WsClient& c, std::string& output, std::size_t want) {
  if (output.size() >= want) return;
  c.until(
      [&](const Received& m) {
        if (is_stdout(m)) output += m.bytes.substr(25);
        return output.size() >= want;
      },
      60000ms);
}

std::string spawn_cat(WsClient& c) {
  const json spawned = c.ask(1, R"({"op":"spawn","id":1,"session_type":"cat"})");
  EXPECT_EQ(spawned["op"], "spawned") << spawned.dump();
  return spawned.value("session_id", "");
}

TEST(KeyRoad, KeysTypedInABurstAmongRequestsReachTheProgramInOrder) {
  TestRunner runner(echo_cat(), ws::conn::ClientKind::owner);
  WsClient c(runner.socket());
  const std::string sid_text = spawn_cat(c);
  const auto sid = *ombrel_config_common::Uuid::parse(sid_text);

  // The attach and the first keys go out together: the keys wait for the
  // view the attach makes, then every later key follows in order, with
  // requests and resizes in between sending some of them the long way.
  ASSERT_TRUE(c.send(control(R"({"op":"attach","id":2,"session_id":")" + sid_text +
                             R"(","label":"k","kind":"cli","access":"rw"})")));
  // The echoes are read after each round of keys, as a client that keeps
  // up reads them (one that stops reading may miss frames).
  constexpr std::size_t kKeys = 1000, kRound = 100;
  std::string typed, output;
  std::uint64_t id = 10;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::string key = key_at(i);
    typed += key;
    ASSERT_TRUE(c.send(stdin_frame(sid, key)));
    if (i % 97 == 0) {
      ASSERT_TRUE(c.send(resize_frame(R"({"session_id":")" + sid_text + R"(","cols":)" + std::to_string(80 + i % 7) +
                                      R"(,"rows":24})")));
    }
    if (i % 331 == 0) {
      ASSERT_TRUE(c.send(control(R"({"op":"list","id":)" + std::to_string(++id) + "}")));
    }
    if ((i + 1) % kRound == 0) read_output(c, output, typed.size());
  }
  EXPECT_EQ(output, typed);
  EXPECT_EQ(c.ask(3, R"({"op":"kill","id":3,"session_id":")" + sid_text + R"("})")["op"], "ok");
}

TEST(KeyRoad, KeysFromTwoLinksEachArriveInTheirOwnOrder) {
  TestRunner runner(echo_cat(), ws::conn::ClientKind::owner);
  WsClient a(runner.socket());
  WsClient b(runner.socket());
  const std::string sid_text = spawn_cat(a);
  const auto sid = *ombrel_config_common::Uuid::parse(sid_text);
  ASSERT_EQ(a.ask(2, R"({"op":"attach","id":2,"session_id":")" + sid_text +
                         R"(","label":"v","kind":"cli","access":"rw"})")["op"],
            "attached");
  ASSERT_EQ(b.ask(2, R"({"op":"attach","id":2,"session_id":")" + sid_text +
                         R"(","label":"v","kind":"cli","access":"rw"})")["op"],
            "attached");

  // Upper case from one link, lower case from the other, at once. The
  // client reads the echoes after each round of keys: a client that stops
  // reading lets its socket fill and its view's queue after it, and then
  // misses frames, as a view that falls behind may.
  constexpr std::size_t kKeys = 600, kRound = 50;
  std::string from_a, from_b, seen_a, seen_b;
  for (std::size_t i = 0; i < kKeys; ++i) {
    from_a += static_cast<char>('A' + i % 26);
    from_b += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(a.send(stdin_frame(sid, from_a.substr(i))));
    ASSERT_TRUE(b.send(stdin_frame(sid, from_b.substr(i))));
    if ((i + 1) % kRound == 0) {
      read_output(a, seen_a, 2 * (i + 1));
      read_output(b, seen_b, 2 * (i + 1));
    }
  }
  // Both views see the same output: every key of each link, in that link's
  // order.
  EXPECT_EQ(seen_a, seen_b);
  std::string upper, lower;
  for (char ch : seen_a) (ch >= 'A' && ch <= 'Z' ? upper : lower) += ch;
  EXPECT_EQ(upper, from_a);
  EXPECT_EQ(lower, from_b);
  EXPECT_EQ(a.ask(3, R"({"op":"kill","id":3,"session_id":")" + sid_text + R"("})")["op"], "ok");
}

}  // namespace
}  // namespace ombrel_runner::test
