// The pairing blocks: prologue, commitment and code recomputed by
// python3-cryptography for set inputs; the nonce reader; and the framing of
// the dialogue's messages over a scripted WebSocket (the dialogue over a
// real outlet is played in the hub's end-to-end tests).
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "transport/pair.hpp"
#include "transport/support.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_transport;
using namespace transport_test;
using noise::Nonce;
using namespace std::chrono_literals;

// Gives a repeatable nonce whose neighbouring bytes differ, so that swapped or dropped bytes show.
// The sum is cut to 8 bits: seed 8 starts with 248, 255 and then 262 - 256 = 6.
Nonce nonce_from(std::uint8_t seed) {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return n;
}

// A line break at the end adds no empty entry, and empty text gives an empty list. The check for
// exactly four lines in the reference test relies on both.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string reference_script() { return std::string(OMBREL_SOURCE_DIR) + "/tests/transport/pair_reference.py"; }

// The script prints four lines for one set of inputs: the prologue, the commitment, the code as a
// number and the code as text. Our functions must give the same.
TEST(Pairing, PrologueCommitmentAndCodeMatchTheReference) {
  REQUIRE_PYTHON_REFERENCE();
  struct Case {
    Bytes hash;
    Nonce runner;
    Nonce hub;
    std::string mode;
    std::string id;
  };
  // Covers equal nonces of all zeros, a hash of all ones, an id of 64 characters and a hash that
  // is not 32 bytes long.
  const Case cases[] = {
      {Bytes(32, 0), Nonce{}, Nonce{}, "request", "r2"},
      {Bytes(32, 0xff), nonce_from(1), nonce_from(2), "enroll", "lab-box.1"},
      {hex("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19"), nonce_from(3), nonce_from(4),
       "request", std::string(64, 'x')},
      {Bytes(7, 0x42), nonce_from(5), nonce_from(6), "request", "r"},  // a hash of another length
  };
  for (const auto& c : cases) {
    // The command goes through a shell, so the script's path and the id stand in single quotes;
    // neither may contain a single quote itself. The hash and the nonces are plain hex and need
    // none.
    const std::string cmd = python() + " '" + reference_script() + "' " + hex(c.hash) + " " + hex(c.runner) + " " +
                            hex(c.hub) + " " + c.mode + " '" + c.id + "'";
    std::string out;
    // If the command cannot be started, out stays empty and the line count below fails the test
    // with 0 lines.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    const auto want = lines(out);
    // Must stop the test here, because the lines are indexed right after.
    ASSERT_EQ(want.size(), 4u) << out;
    EXPECT_EQ(noise::pair_prologue(c.mode, c.id), want[0]);
    EXPECT_EQ(hex(noise::pair_commit(c.hash, c.runner)), want[1]);
    // Checks the formatting by itself from the reference's number, while the next check goes from
    // the raw inputs to the text. If just the next one fails, the number was derived wrongly and
    // the formatting is fine.
    EXPECT_EQ(noise::code_text(std::stoull(want[2])), want[3]);
    EXPECT_EQ(noise::pair_code(c.hash, c.runner, c.hub), want[3]);
  }
}

TEST(Pairing, CodeTextIsAlwaysSevenCharacters) {
  // The text is the number modulo 1,000,000, padded with zeros to six digits and split by a dash.
  // So 7,042 gives "007-042", 1,000,123 loses its million and gives "000-123", and UINT64_MAX,
  // which ends in 551,615, gives "551-615".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {7, "000-007"},         {999'999, "999-999"},  {7'042, "007-042"},
      {1'000'000, "000-000"}, {1'000'123, "000-123"}, {UINT64_MAX, "551-615"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(noise::code_text(number), text) << number;
}

TEST(Pairing, EveryInputChangesTheResult) {
  const Bytes h(32, 9);
  const Nonce a = nonce_from(1), b = nonce_from(2);
  EXPECT_EQ(noise::pair_code(h, a, b), noise::pair_code(h, a, b));
  // The runner's and the hub's nonces have fixed places, so swapping them must change the code.
  // The two ends therefore have to pass them in the same order.
  EXPECT_NE(noise::pair_code(h, a, b), noise::pair_code(h, b, a));
  const auto commit = noise::pair_commit(h, a);
  // Changes one bit of one byte at a time, at all 32 positions of the hash and of the nonce. A
  // commitment that left out or cut off part of its input would stay the same for some position.
  for (std::size_t i = 0; i < 32; ++i) {
    Bytes h2 = h;
    h2[i] ^= 1;
    Nonce a2 = a;
    a2[i] ^= 0x80;
    EXPECT_NE(noise::pair_commit(h2, a), commit) << "hash byte " << i;
    EXPECT_NE(noise::pair_commit(h, a2), commit) << "nonce byte " << i;
  }
}

TEST(Pairing, NonceOfReadsOnly32BytesOfHexText) {
  const std::string hex64 = hex(nonce_from(8));
  // A nonce is 64 hex digits, and blanks or a line break around them are accepted. The refused
  // texts are 31 bytes, 33 bytes and a letter outside hex; then come values that are no string, a
  // missing key, and JSON that is not an object.
  const struct {
    nlohmann::json value;
    bool read;
  } cases[] = {
      {{{"nonce", hex64}}, true},
      {{{"nonce", "  " + hex64 + "\n"}}, true},
      {{{"nonce", hex64.substr(0, 62)}}, false},
      {{{"nonce", hex64 + "ab"}}, false},
      {{{"nonce", 12345}}, false},
      {{{"nonce", nullptr}}, false},
      {{{"nonce", std::string(64, 'g')}}, false},
      {{{"other", hex64}}, false},
      {nlohmann::json::array({hex64}), false},
      {hex64, false},
  };
  for (const auto& c : cases) {
    const auto got = pair::nonce_of(c.value);
    EXPECT_EQ(got.has_value(), c.read) << c.value.dump();
    // Only a nonce that was read may be dereferenced. A wrong refusal is already reported by the
    // check above.
    if (got) {
      EXPECT_EQ(*got, nonce_from(8));
    }
  }
}

// A WebSocket that delivers a script of messages, then waits until closed.
class Scripted final : public pair::Channel {
 public:
  // The timer is built from the parameter ex and needs nothing from the other members. The
  // executor must be that of the io_context the test runs, or the wait would not be served there.
  Scripted(asio::any_io_executor ex, std::deque<pair::Incoming> script)
      : ex_(ex), script_(std::move(script)), wait_(ex) {}
  asio::any_io_executor executor() override { return ex_; }
  // Hands out the script from the front, one message per call. Once it is used up, the coroutine
  // stays suspended like a read from a silent peer, until close() cancels the timer.
  asio::awaitable<pair::Incoming> next() override {
    if (!script_.empty()) {
      auto m = std::move(script_.front());
      script_.pop_front();
      co_return m;
    }
    // With the latest possible time the timer does not run out during a test, so a cancel is what
    // ends the wait.
    wait_.expires_at(asio::steady_timer::time_point::max());
    // as_tuple turns the cancellation into a returned error code. Without it, the await would
    // throw and the reader would get an exception instead of the empty message below.
    co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return pair::Incoming{};
  }
  // Keeps the messages in the order they were sent and reports success without waiting, so a test
  // can open them later with the facing codec.
  asio::awaitable<std::expected<void, std::string>> send(Bytes message) override {
    sent.push_back(std::move(message));
    co_return std::expected<void, std::string>{};
  }
  // Cancelling ends the wait in next() that is pending at that moment, which lets the suspended
  // reader finish and io.run() return.
  void close() override {
    closed = true;
    wait_.cancel();
  }
  std::vector<Bytes> sent;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::deque<pair::Incoming> script_;
  asio::steady_timer wait_;
};

pair::Incoming binary(Bytes b) { return {pair::Incoming::Kind::Binary, std::move(b), {}}; }
pair::Incoming of(pair::Incoming::Kind k, std::string text = {}) { return {k, bytes(text), text}; }

TEST(Pairing, SealedMessagesOverTheWebSocket) {
  using K = pair::Incoming::Kind;
  struct Case {
    const char* what;
    std::vector<std::string> plaintexts;  // sealed in order; "!text:" and "!ping" stand for other messages
    std::string want;                     // the JSON read, or the error's text prefix
  };
  // The plaintexts are sealed by one side and read by the other. A repeated key is refused within
  // one object at any depth shown, yet the same key in two different objects is fine. The cases
  // that expect an error compare its beginning.
  const Case cases[] = {
      {"a ping is passed over", {"!ping", "!pong", R"({"a":1})"}, R"({"a":1})"},
      {"a trailing line break reads", {"[1,2]\n"}, "[1,2]"},
      {"a second value fails", {"{} {}"}, "pairing: a sealed frame is not JSON: "},
      {"a repeated key fails", {R"({"nonce":"a","nonce":"b"})"},
       "pairing: a sealed frame is not JSON: duplicate field `nonce`"},
      {"a repeated key deeper down fails", {R"({"a":[{"k":1,"k":1}]})"},
       "pairing: a sealed frame is not JSON: duplicate field `k`"},
      {"one key in two objects reads", {R"({"k":{"k":1},"x":{"k":2}})"}, R"({"k":{"k":1},"x":{"k":2}})"},
      {"text is no sealed message", {"!text:hello"}, "unexpected Text(\"hello\") during the Noise exchange"},
      {"a close message", {"!close:code 1000"}, "unexpected Close(code 1000) during the Noise exchange"},
      {"the end of the stream", {"!end"}, "peer closed during the Noise exchange"},
      {"a read error", {"!fail:connection reset"}, "connection reset"},
      {"silence", {}, "pairing: the peer went silent"},
  };
  for (const auto& c : cases) {
    // A new pair for each case, so the first sealed message has counter 0. The "!" entries are put
    // into the script unsealed and use no counter, which is why the JSON after a ping and a pong
    // still opens.
    auto [theirs, ours] = noise::TestSeam::facing_pair();
    std::deque<pair::Incoming> script;
    for (const auto& p : c.plaintexts) {
      if (p == "!ping") script.push_back(of(K::Ping));
      else if (p == "!pong") script.push_back(of(K::Pong));
      else if (p == "!end") script.push_back(of(K::Ended));
      else if (p.starts_with("!text:")) script.push_back(of(K::Text, p.substr(6)));
      else if (p.starts_with("!close:")) script.push_back(of(K::Close, p.substr(7)));
      else if (p.starts_with("!fail:")) script.push_back(of(K::Failed, p.substr(6)));
      else script.push_back(binary(*theirs.seal(p)));
    }
    asio::io_context io;
    Scripted channel(io.get_executor(), std::move(script));
    // The 100 ms limit matters for the case with an empty script, where no message arrives. The
    // other scripts have theirs ready at once.
    auto fut = asio::co_spawn(io, pair::recv_sealed_json(channel, ours, 100ms), asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready and get() below does
    // not block.
    io.run();
    const auto got = fut.get();
    // The first character of want decides what is expected: JSON here begins with a brace or a
    // bracket, the error texts with a letter. want must not be empty, as front() needs a
    // character.
    if (c.want.front() == '{' || c.want.front() == '[') {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
      // dump() writes without spaces and with sorted keys, so want has to be spelled that way.
      EXPECT_EQ(got->dump(), c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      // A prefix is enough, because for "{} {}" the parser's own wording follows after "is not
      // JSON: ".
      EXPECT_TRUE(got.error().message.starts_with(c.want)) << c.what << ": " << got.error().message;
    }
  }
}

// Sends a and then b, even if the first send fails, so they are sealed in that order. The
// parameters are references held by the suspended coroutine, so the caller must keep the objects
// alive until io.run() returns.
asio::awaitable<bool> send_both(pair::Channel& channel, noise::NoiseCodec& codec, const nlohmann::json& a,
                                const nlohmann::json& b) {
  const bool first = (co_await pair::send_sealed_json(channel, codec, a)).has_value();
  const bool second = (co_await pair::send_sealed_json(channel, codec, b)).has_value();
  co_return first && second;
}

TEST(Pairing, SentValuesAreCompactAndFollowTheCounters) {
  auto codecs = noise::TestSeam::facing_pair();
  auto& ours = codecs.first;
  auto& theirs = codecs.second;
  asio::io_context io;
  Scripted channel(io.get_executor(), {});
  const nlohmann::json a = {{"nonce", "ab"}};
  const nlohmann::json b = {{"error", "request denied"}};
  auto fut = asio::co_spawn(io, send_both(channel, ours, a, b), asio::use_future);
  io.run();
  ASSERT_TRUE(fut.get());
  ASSERT_EQ(channel.sent.size(), 2u);
  // Counter 0 is due and this frame was sealed with counter 1. The refusal leaves the counter
  // alone, so both frames still open below in their proper order.
  EXPECT_FALSE(theirs.open(channel.sent[1]).has_value());  // out of order
  const auto first = theirs.open(channel.sent[0]);
  const auto second = theirs.open(channel.sent[1]);
  ASSERT_TRUE(first && second);
  // Compares the whole plaintext, so an added space or a line break at the end would fail.
  EXPECT_EQ(std::string(first->begin(), first->end()), R"({"nonce":"ab"})");
  EXPECT_EQ(std::string(second->begin(), second->end()), R"({"error":"request denied"})");
}

TEST(Pairing, AWrongSealDoesNotOpen) {
  auto [theirs, ours] = noise::TestSeam::facing_pair();
  // A second pair has keys of its own. Its frame is well formed and holds valid JSON at the
  // counter that is due, so the seal is the one thing that can be refused.
  auto [stranger, unused] = noise::TestSeam::facing_pair();
  asio::io_context io;
  Scripted channel(io.get_executor(), {binary(*stranger.seal(std::string_view("{}")))});
  auto fut = asio::co_spawn(io, pair::recv_sealed_json(channel, ours, 10s), asio::use_future);
  io.run();
  const auto got = fut.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "noise open");
}

}  // namespace
