// The responder handshakes and the link cipher: replays of the public Noise
// vectors and of the NXpsk0 vector written by tools/noise_vectors.py, a
// python3-dissononce initiator over a real socket pair, and the codec's
// limits and refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include "support.hpp"
#include "transport/noise/codec.hpp"
#include "transport/noise/handshaker.hpp"
#include "transport/noise/keypair.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/psk.hpp"

namespace {

using namespace ombrel_transport;
using namespace ombrel_transport::noise;
using namespace transport_test;

// Views the string's bytes without copying them, so the span is valid for as long as the string's
// storage. Its callers pass the constant kConnectPrologue.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- replay of the vector files ----

struct VectorRef {
  std::string file;
  // The position inside its own file, starting at 0 in both files, so the index names a vector
  // just together with the file.
  std::size_t index;
  std::string protocol;
};

// Runs while the parameterised tests are registered, outside any test body. A parameter holds the
// place of a vector and not its contents, so the replay reads the file again and picks the entry
// by index.
std::vector<VectorRef> all_vectors() {
  std::vector<VectorRef> out;
  for (const char* file : {"vectors.json", "nxpsk0_vector.json"}) {
    const auto doc = read_data_json(file);
    for (std::size_t i = 0; i < doc["vectors"].size(); ++i)
      out.push_back({file, i, doc["vectors"][i]["protocol_name"]});
  }
  return out;
}

class VectorReplay : public testing::TestWithParam<VectorRef> {};

// Plays the responder's side of one vector: read message 0, write message 1, turn the handshake
// into a codec, then open and seal the remaining messages. With the ephemeral key fixed, all
// output is determined by the vector and can be compared byte for byte.
TEST_P(VectorReplay, ResponderReproducesEveryMessageAndTheHash) {
  const auto v = read_data_json(GetParam().file)["vectors"][GetParam().index];
  const std::string protocol = v["protocol_name"];
  const Bytes prologue = hex(v["resp_prologue"].get<std::string>());
  const Bytes static_key = hex(v["resp_static"].get<std::string>());
  std::optional<Psk> psk;
  // A vector without a PSK leaves psk empty, which pair_responder takes as plain NX. With a PSK
  // the same call builds NXpsk0.
  if (v.contains("resp_psks") && !v["resp_psks"].empty()) {
    const Bytes p = hex(v["resp_psks"][0].get<std::string>());
    // The length is checked before the copy, because std::copy takes its length from p and would
    // run past the end of the fixed-size key if p were longer.
    ASSERT_EQ(p.size(), 32u);
    psk.emplace();
    std::copy(p.begin(), p.end(), psk->begin());
  }
  // NKpsk0 cannot do without a PSK, so value() throws here if the vector has none, instead of
  // going on with an empty optional.
  auto hs = protocol == kNKpsk0 ? Handshaker::responder(psk.value(), static_key, prologue)
                                : Handshaker::pair_responder(psk, static_key, prologue);
  ASSERT_TRUE(hs.has_value()) << hs.error().message;
  // This must come before write_message. With a random ephemeral key the reply would differ from
  // run to run and could not match the recorded ciphertext.
  ASSERT_TRUE(TestSeam::fix_ephemeral(*hs, hex(v["resp_ephemeral"].get<std::string>())));

  const auto& msgs = v["messages"];
  // Two handshake messages and at least one sealed message in each direction. The fixed indices 0
  // and 1 below also rely on this check.
  ASSERT_GE(msgs.size(), 4u);
  auto payload = [&](std::size_t i) { return hex(msgs[i]["payload"].get<std::string>()); };
  // The ciphertext stays as hex text: hex() decodes it where it is our input, and our output is
  // encoded to compare with it.
  auto cipher = [&](std::size_t i) { return msgs[i]["ciphertext"].get<std::string>(); };

  auto first = hs->read_message(hex(cipher(0)));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, payload(0));
  auto reply = hs->write_message(payload(1));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(hex(*reply), cipher(1));
  // The hash is an optional field of a vector. It has to be read here, after both handshake
  // messages and before the move below gives up the handshaker.
  if (v.contains("handshake_hash")) {
    EXPECT_EQ(hex(hs->handshake_hash()), v["handshake_hash"]);
  }

  auto codec = std::move(*hs).into_codec();
  ASSERT_TRUE(codec.has_value()) << codec.error().message;
  // After the handshake the initiator and the responder take turns.
  for (std::size_t i = 2; i < msgs.size(); ++i) {
    // Even messages come from the initiator and are opened; odd ones are ours and are sealed. Both
    // directions count for themselves, so messages 2 and 3 use counter 0, and messages 4 and 5 use
    // counter 1. Skipping a message would make the later ones in that direction fail.
    if (i % 2 == 0) {
      auto plain = codec->open(hex(cipher(i)));
      ASSERT_TRUE(plain.has_value()) << i;
      EXPECT_EQ(*plain, payload(i)) << i;
    } else {
      auto sealed = codec->seal(payload(i));
      ASSERT_TRUE(sealed.has_value()) << i;
      EXPECT_EQ(hex(*sealed), cipher(i)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, VectorReplay, testing::ValuesIn(all_vectors()),
                         [](const testing::TestParamInfo<VectorRef>& info) {
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores. "Noise_NX_25519_ChaChaPoly_BLAKE2s" at index 1 loses its
                           // first six characters, is cut at the next underscore and becomes
                           // "NX_1". Since the index restarts in the second file, the pattern has
                           // to tell apart two vectors with equal indices.
                           std::string name = info.param.protocol.substr(6);  // after "Noise_"
                           name = name.substr(0, name.find('_'));
                           return name + "_" + std::to_string(info.index);
                         });

// Guards the replay's coverage. The replay tests just what the files hold, so a lost protocol
// would otherwise go unnoticed. The set folds repeated protocols together, and an unexpected extra
// one fails as well.
TEST(VectorFiles, HoldTheThreeProtocols) {
  std::set<std::string> seen;
  for (const auto& v : all_vectors()) seen.insert(v.protocol);
  EXPECT_EQ(seen, (std::set<std::string>{std::string(kNKpsk0), std::string(kNX), std::string(kNXpsk0)}));
}

// The Python reference reproduces the published vectors, so its own
// handshakes below are a fair judge, and the committed NXpsk0 vector.
TEST(VectorFiles, PythonReferenceReproducesThem) {
  REQUIRE_PYTHON_REFERENCE();
  const std::string dir = std::string(OMBREL_SOURCE_DIR) + "/tests/transport/data/";
  for (const char* file : {"vectors.json", "nxpsk0_vector.json"}) {
    auto out = run_script({"check", dir + file});
    ASSERT_TRUE(out.has_value()) << file;
    // One such line is enough to pass, so this shows that the script got as far as confirming a
    // vector in the file; the script's result is checked above.
    EXPECT_NE(out->find("ok Noise_"), std::string::npos) << *out;
  }
}

// ---- handshake calling order and bad input ----

struct Hub {
  // A fresh random key pair for each Hub. value() throws if the generation fails, which ends the
  // test before any handshake starts.
  StaticKeypair keys = generate_static_keypair().value();
};

TEST(Handshaker, BuildRefusesAStaticKeyOfTheWrongLength) {
  const Psk psk{};
  // One byte short of an X25519 private key. The two builders report different messages, so the
  // caller can tell which kind of handshake could not be built.
  const Bytes short_key(31, 7);
  auto a = Handshaker::responder(psk, short_key, as_bytes(kConnectPrologue));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "noise build_responder");
  auto b = Handshaker::pair_responder(std::nullopt, short_key, {});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "noise pairing build_responder");
}

// Two points where the responder is not done: before the first message, and between that message
// and the reply. In both, into_codec must refuse, since the link keys exist only after the reply
// is written.
TEST(Handshaker, StepsOutOfOrderFail) {
  Hub hub;
  const Psk psk = derive_psk("secret", kRunnerLegLabel, "r1");
  const std::string finish = "noise into_transport_mode (handshake not finished?)";
  {
    auto hs = Handshaker::responder(psk, hub.keys.private_key, as_bytes(kConnectPrologue));
    // The initiator speaks first in these patterns, so a responder that has read nothing has no
    // turn to write.
    auto w = hs->write_message({});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, "noise handshake write");
    auto c = std::move(*hs).into_codec();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, finish);
  }
  {
    // A well-formed first message (the NX vector's) read, but no reply yet.
    const auto v = read_data_json("vectors.json")["vectors"][1];
    // The hub's own random key serves here although the message comes from a vector: an NX first
    // message carries just the initiator's ephemeral key and a plain payload, so reading it does
    // not involve the responder's static key.
    auto hs = Handshaker::pair_responder(std::nullopt, hub.keys.private_key,
                                         hex(v["resp_prologue"].get<std::string>()));
    const Bytes first = hex(v["messages"][0]["ciphertext"].get<std::string>());
    ASSERT_TRUE(hs->read_message(first).has_value());
    // The same bytes were accepted a moment ago, so this refusal is about the turn and not about
    // the content.
    auto again = hs->read_message(first);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "noise handshake read");
    auto c = std::move(*hs).into_codec();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, finish);
  }
}

TEST(Handshaker, MalformedFirstMessagesFailTheRead) {
  Hub hub;
  const Psk psk = derive_psk("secret", kRunnerLegLabel, "r1");
  const auto v = read_data_json("vectors.json")["vectors"][0];  // NKpsk0
  const Bytes good = hex(v["messages"][0]["ciphertext"].get<std::string>());
  Bytes flipped = good;
  flipped.back() ^= 0x80;
  // An NKpsk0 first message needs at least 48 bytes: 32 for the ephemeral key and 16 for the tag
  // of an empty payload. So 31 bytes cannot hold the key, 47 are one short of the tag, and 65,536
  // are one more than a Noise message may have.
  const Bytes cases[] = {Bytes{}, Bytes(31, 1), Bytes(47, 1), Bytes(65536, 1), flipped};
  for (const auto& msg : cases) {
    // A new handshaker for each case, because one failed read ends the use of the old one.
    auto hs = Handshaker::responder(psk, hub.keys.private_key, as_bytes(kConnectPrologue));
    auto r = hs->read_message(msg);
    ASSERT_FALSE(r.has_value()) << msg.size();
    EXPECT_EQ(r.error().message, "noise handshake read");
    // A failed step leaves the handshake unusable.
    EXPECT_FALSE(hs->write_message({}).has_value());
  }
}

TEST(Handshaker, ReplyLargerThanANoiseMessageFails) {
  const auto v = read_data_json("vectors.json")["vectors"][0];  // NKpsk0
  Psk psk;
  const Bytes p = hex(v["resp_psks"][0].get<std::string>());
  std::copy(p.begin(), p.end(), psk.begin());
  // Gives a new handshake that has read its first message and now owes the reply. Both sizes need
  // their own, since writing the reply uses up that turn. EXPECT is used inside because ASSERT
  // returns without a value and would not compile in a lambda that returns one.
  auto start = [&] {
    auto hs = Handshaker::responder(psk, hex(v["resp_static"].get<std::string>()),
                                    hex(v["resp_prologue"].get<std::string>()));
    EXPECT_TRUE(hs->read_message(hex(v["messages"][0]["ciphertext"].get<std::string>())));
    // The explicit move is needed: *hs is a part of the local result and not the local itself, so
    // a plain return would try to copy the handshaker.
    return std::move(*hs);
  };
  // e (32) + payload + tag (16) fills exactly 65,535 bytes at 65,487.
  auto fits = start().write_message(Bytes(65487, 1));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kNoiseMessageMax);
  // One byte more gives 32 + 65,488 + 16 = 65,536, which is over the limit.
  auto over = start().write_message(Bytes(65488, 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "noise handshake write");
}

// ---- the codec ----

TEST(Codec, SealsUpToTheCeilingAndRefusesBeyondIt) {
  // Two codecs that face each other: what one seals, the other opens, with both counters at 0. No
  // handshake has to be run for the codec tests.
  auto [ours, peer] = TestSeam::facing_pair();
  // FRAME_MAX is 65,519, and the 16-byte tag brings the sealed frame to 65,535, the largest Noise
  // message.
  const Bytes largest(FRAME_MAX, 0x5a);
  auto sealed = ours.seal(largest);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 65535u);
  EXPECT_EQ(peer.open(*sealed).value(), largest);

  auto over = ours.seal(Bytes(FRAME_MAX + 1, 0x5a));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message,
            "noise: frame 65520 B exceeds the 65519 B ceiling (caller must chunk before sealing)");
  // One successful seal and one refusal leave the counter at 1. Had the refusal moved it to 2, the
  // peer would still expect counter 1 and could not open what follows.
  EXPECT_EQ(ours.sending_counter(), 1u);
  // The refused frame used no nonce: the peer opens the next frame.
  EXPECT_EQ(peer.open(ours.seal(std::string_view("next")).value()).value(), bytes("next"));
}

TEST(Codec, EmptyPlaintextIsATagAlone) {
  auto [ours, peer] = TestSeam::facing_pair();
  auto sealed = ours.seal(Bytes{});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 16u);
  auto plain = peer.open(*sealed);
  // An empty plaintext is a valid result and differs from a failure, so the test asks first
  // whether there is a value and then whether it is empty.
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
}

TEST(Codec, BadFramesFailAndLeaveTheCounter) {
  // Three frames sealed in order; the first is opened, so the second is due.
  struct Frames {
    Bytes first, second, third;
  };
  struct Case {
    const char* what;
    // A function and not ready bytes, because the frames to be damaged are sealed anew inside the
    // loop for each case.
    std::function<Bytes(const Frames&)> frame;
  };
  // The first three fail by length: nothing, less than a tag, and more than a Noise message. The
  // next two fail the tag check. The last two are genuine frames at the wrong place: counter 1 is
  // due, but they were sealed with counters 0 and 2.
  const Case cases[] = {
      {"empty", [](const Frames&) { return Bytes{}; }},
      {"15 bytes", [](const Frames&) { return Bytes(15, 0); }},
      {"65,536 bytes", [](const Frames&) { return Bytes(65536, 0); }},
      {"wrong tag", [](const Frames& f) { Bytes b = f.second; b.back() ^= 1; return b; }},
      {"changed body", [](const Frames& f) { Bytes b = f.second; b[0] ^= 1; return b; }},
      {"replayed", [](const Frames& f) { return f.first; }},
      {"swapped", [](const Frames& f) { return f.third; }},
  };
  for (const auto& c : cases) {
    // A new pair per case puts the counters back to 0, so no case depends on the one before it.
    auto [ours, peer] = TestSeam::facing_pair();
    Frames f{peer.seal(std::string_view("one")).value(), peer.seal(std::string_view("two")).value(),
             peer.seal(std::string_view("three")).value()};
    ASSERT_EQ(ours.open(f.first).value(), bytes("one"));
    auto r = ours.open(c.frame(f));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, "noise open") << c.what;
    // Opening "one" moved the counter to 1, and the bad frame must leave it there. If a refused
    // frame counted, a single stray one would put both ends out of step and the two genuine frames
    // below would not open.
    EXPECT_EQ(ours.receiving_counter(), 1u) << c.what;
    EXPECT_EQ(ours.open(f.second).value(), bytes("two")) << c.what;
    EXPECT_EQ(ours.open(f.third).value(), bytes("three")) << c.what;
  }
}

TEST(Codec, TheLastCounterValueIsNeverUsed) {
  auto [ours, peer] = TestSeam::facing_pair();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Both directions of both ends are set alike, because the sender's and the receiver's counters
  // have to agree for a frame to open. The value max - 1 is the last usable one, and the seal
  // below moves the counter to max.
  TestSeam::set_counters(ours, kMax - 1, kMax - 1);
  TestSeam::set_counters(peer, kMax - 1, kMax - 1);
  auto last = ours.seal(std::string_view("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(peer.open(*last).value(), bytes("last"));
  // The counter now stands at max, which Noise reserves, so sealing stops. Wrapping round to 0
  // would use a nonce twice under the same key.
  auto seal = ours.seal(std::string_view("one more"));
  ASSERT_FALSE(seal.has_value());
  EXPECT_EQ(seal.error().message, "noise seal");
  auto open = peer.open(Bytes(32, 0));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message, "noise open");
}

// ---- a python3-dissononce initiator over a socket pair ----

struct Peer {
  std::string pattern;
  // Kept apart from the responder's PSK in Exchange, so that a case can give the two sides
  // different keys.
  std::optional<Psk> psk;  // the initiator's
  std::string prologue;
};

// How far a handshake gets: all the way, refused by our read, or through
// our side but refused by the initiator (NX has nothing to authenticate in
// its first message, so another prologue shows only in our reply).
enum class Outcome { completes, read_fails, initiator_fails };

struct Exchange {
  const char* what;
  // When this is true, psk must be set, since the test takes it with value().
  bool nk;                  // responder: NKpsk0, else pair_responder
  std::optional<Psk> psk;   // the responder's
  std::string prologue;     // the responder's
  Peer peer;
  Outcome outcome;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name. Without
// it, a failure would show the raw bytes of the struct.
void PrintTo(const Exchange& x, std::ostream* os) { *os << x.what; }

std::vector<Exchange> exchanges() {
  const Psk leg = derive_psk("dial-in secret", kRunnerLegLabel, "r1");
  const Psk enrol = derive_psk("enrolment key", kEnrolLabel, "laptop");
  const std::string connect(kConnectPrologue);
  const std::string pairing = "pairing prologue";
  // Three pairs that agree, then cases where the initiator differs. In NKpsk0 and NXpsk0 the first
  // message has a tag that depends on the PSK and the prologue, so a difference shows in our read.
  // An NX initiator sends 32 bytes with an empty payload, where an NXpsk0 responder needs 48.
  return {
      {"NKpsk0", true, leg, connect, {"NKpsk0", leg, connect}, Outcome::completes},
      {"NX", false, std::nullopt, pairing, {"NX", std::nullopt, pairing}, Outcome::completes},
      {"NXpsk0", false, enrol, pairing, {"NXpsk0", enrol, pairing}, Outcome::completes},
      {"NKpsk0 from another secret", true, leg, connect,
       {"NKpsk0", derive_psk("other secret", kRunnerLegLabel, "r1"), connect}, Outcome::read_fails},
      {"NKpsk0 for another id", true, leg, connect,
       {"NKpsk0", derive_psk("dial-in secret", kRunnerLegLabel, "r2"), connect}, Outcome::read_fails},
      {"NKpsk0 with another label", true, leg, connect,
       {"NKpsk0", derive_psk("dial-in secret", kEnrolLabel, "r1"), connect}, Outcome::read_fails},
      {"NKpsk0 with another prologue", true, leg, connect,
       {"NKpsk0", leg, "ombrel-protocol|runner<->hub|v2"}, Outcome::read_fails},
      {"NX with another prologue", false, std::nullopt, pairing, {"NX", std::nullopt, "other"},
       Outcome::initiator_fails},
      {"NX initiator to an NXpsk0 responder", false, enrol, pairing, {"NX", std::nullopt, pairing},
       Outcome::read_fails},
      {"NXpsk0 with another key", false, enrol, pairing,
       {"NXpsk0", derive_psk("enrolment key", kEnrolLabel, "desk"), pairing}, Outcome::read_fails},
  };
}

class PythonPeer : public testing::TestWithParam<Exchange> {};

// Runs one exchange against the Python initiator. A refused case returns at the step where it must
// fail; a complete one goes on to sealed frames of several sizes, which are opened, checked and
// sent back.
TEST_P(PythonPeer, HandshakeAndSealedFramesBothWays) {
  REQUIRE_PYTHON_REFERENCE();
  const Exchange& x = GetParam();
  Hub hub;
  // Includes both edges: 0 gives a frame that is a tag alone, and FRAME_MAX fills a whole Noise
  // message. The initiator gets the same list as "0,1,100,16384,65519", and the loop below relies
  // on both sides using that order.
  const std::vector<std::size_t> sizes = {0, 1, 100, 16384, FRAME_MAX};
  std::string size_list;
  for (auto n : sizes) size_list += (size_list.empty() ? "" : ",") + std::to_string(n);

  std::vector<std::string> args = {"--pattern", x.peer.pattern, "--prologue",
                                   hex(bytes(x.peer.prologue)), "--sizes", size_list};
  if (x.peer.psk) args.insert(args.end(), {"--psk", hex(*x.peer.psk)});
  // An NK initiator has to know the responder's static key beforehand. The NX patterns send it in
  // the reply, so there the initiator is not told.
  if (x.peer.pattern == "NKpsk0") args.insert(args.end(), {"--rs", hex(hub.keys.public_key)});
  PythonInitiator peer(args);

  auto hs = x.nk ? Handshaker::responder(x.psk.value(), hub.keys.private_key, bytes(x.prologue))
                 : Handshaker::pair_responder(x.psk, hub.keys.private_key, bytes(x.prologue));
  ASSERT_TRUE(hs.has_value());
  auto first = peer.recv();
  ASSERT_TRUE(first.has_value()) << "no first message from the initiator";
  auto payload = hs->read_message(*first);
  if (x.outcome == Outcome::read_fails) {
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().message, "noise handshake read");
    // No reply was sent, so the initiator cannot have completed and must report failure too.
    auto [out, ok] = peer.finish();
    EXPECT_FALSE(ok) << out;
    return;
  }
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  EXPECT_TRUE(payload->empty());
  auto reply = hs->write_message({});
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(peer.send(*reply));
  // Our side has no sign of the mismatch yet. The tags in our reply cover the prologue, so the
  // initiator is the one to notice it.
  if (x.outcome == Outcome::initiator_fails) {
    auto [out, ok] = peer.finish();
    EXPECT_FALSE(ok) << out;
    return;
  }
  // Taken before the move below, which gives up the handshaker.
  const std::string our_hash = hex(hs->handshake_hash());
  auto codec = std::move(*hs).into_codec();
  ASSERT_TRUE(codec.has_value());

  for (std::size_t n : sizes) {
    auto sealed = peer.recv();
    ASSERT_TRUE(sealed.has_value()) << n;
    EXPECT_EQ(sealed->size(), n + kTagLen);
    auto plain = codec->open(*sealed);
    ASSERT_TRUE(plain.has_value()) << n;
    ASSERT_EQ(plain->size(), n);
    // The initiator fills a frame by this rule. For n = 100, byte 2 is (14 + 100) % 251 = 114 and
    // byte 30 is 310 % 251 = 59. Since n is part of it, the content also shows which frame it was.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*plain)[i], (i * 7 + n) % 251) << n;
    // Sends the same plaintext back under our sending key, so one round tests both directions.
    ASSERT_TRUE(peer.send(codec->seal(*plain).value()));
  }
  auto [out, ok] = peer.finish();
  EXPECT_TRUE(ok) << out;
  // Both ends hold the same handshake hash, and the initiator used (or
  // learned) the hub's static key.
  EXPECT_NE(out.find("hash " + our_hash + "\n"), std::string::npos) << out;
  // For NKpsk0 this is the key passed in with --rs; for the NX patterns it is the one learned from
  // our reply.
  EXPECT_NE(out.find("rs " + hex(hub.keys.public_key) + "\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Initiators, PythonPeer, testing::ValuesIn(exchanges()),
                         [](const testing::TestParamInfo<Exchange>& info) {
                           // Turns "NKpsk0 from another secret" into "NKpsk0_from_another_secret",
                           // as GoogleTest allows no spaces in names. The cases' names must still
                           // differ after this. The cast to unsigned char is needed because
                           // std::isalnum is undefined for negative values.
                           std::string name;
                           for (char c : std::string(info.param.what))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
