// The suite's primitives against their RFCs' own vectors, the static key
// pair, and derive_psk against python3-cryptography's HKDF.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "transport/noise/keypair.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/primitives.hpp"
#include "transport/noise/psk.hpp"

namespace {

using namespace ombrel_transport::noise;
using namespace transport_test;

// Checks both directions of the RFC's example: the public keys come from the private ones, and
// both parties reach the same secret from their own private and the other's public key.
TEST(Primitives, X25519Rfc7748Section6_1) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  const Case parties[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto alice = detail::X25519Key::from_private(hex(parties[0].priv));
  auto bob = detail::X25519Key::from_private(hex(parties[1].priv));
  // Both are checked before they are dereferenced; from_private gives an empty result for a key it
  // cannot use.
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex(alice->public_key()), parties[0].pub);
  EXPECT_EQ(hex(bob->public_key()), parties[1].pub);
  EXPECT_EQ(hex(alice->dh(hex(parties[1].pub)).value()), shared);
  EXPECT_EQ(hex(bob->dh(hex(parties[0].pub)).value()), shared);
  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_FALSE(alice->dh(Bytes(32, 0)).has_value());
  // One byte short of the 32 that an X25519 private key has.
  EXPECT_FALSE(detail::X25519Key::from_private(Bytes(31, 1)).has_value());
}

TEST(Primitives, SharedStaticKeyFollowsTheKeyAskedFor) {
  const auto a = generate_static_keypair().value();
  const auto b = generate_static_keypair().value();
  // The order asks for a new key, a change, a change back, a repeat and another change. A key kept
  // from an earlier call and returned for the wrong request would show a different public key.
  for (const auto* k : {&a, &b, &a, &a, &b}) {
    auto key = detail::X25519Key::shared_from_private(k->private_key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->public_key(), k->public_key);
  }
  // Here a bad length gives a null pointer, so callers must check it before use.
  EXPECT_EQ(detail::X25519Key::shared_from_private(Bytes(33, 1)), nullptr);
}

// The hub's one static key serves every connection thread at once.
TEST(Primitives, SharedStaticKeyDerivesFromManyThreadsAtOnce) {
  const auto hub = generate_static_keypair().value();
  std::vector<StaticKeypair> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(generate_static_keypair().value());
  std::vector<std::optional<detail::Key32>> want;
  // The expected secrets are computed from the peers' side, on one thread and without the shared
  // key. X25519 gives the same result from both ends, so they can be compared with what the shared
  // key derives.
  for (const auto& p : peers) want.push_back(detail::X25519Key::from_private(p.private_key)->dh(hub.public_key));
  auto shared = detail::X25519Key::shared_from_private(hub.private_key);
  ASSERT_NE(shared, nullptr);
  // The threads count their mismatches here, and the main thread checks the total once they are
  // done.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the threads run. The rest is captured
    // by reference and must live until the threads are joined.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // The threads begin at different peers and go round the list: thread 3 in round 6 takes (3
        // + 6) % 8 = 1. So one key object is used with different public keys at the same time.
        const std::size_t i = static_cast<std::size_t>(t + round) % peers.size();
        if (shared->dh(peers[i].public_key) != want[i]) ++wrong;
      }
    });
  }
  // The join has to come before the count is read and before the captured locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Primitives, ChaChaPolyRfc8439Section2_8_2) {
  detail::Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes plain = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes nonce = hex("070000004041424344454647");
  // The ciphertext followed by the 16-byte tag. The plaintext has 114 bytes, so this is 130 bytes
  // in hex.
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // The span has a fixed length and does not check the buffer behind it, so nonce must really hold
  // kNonceLen bytes; the hex text above gives 12.
  std::span<const std::uint8_t, detail::kNonceLen> n(nonce.data(), detail::kNonceLen);

  auto sealer = detail::Aead::make(key, detail::Aead::Direction::seal);
  ASSERT_TRUE(sealer);
  // seal writes through a bare pointer and cannot see the size of the buffer, so there must be
  // room for the plaintext and the tag.
  Bytes out(plain.size() + detail::kTagLen);
  ASSERT_TRUE(sealer->seal(n, ad, plain, out.data()));
  EXPECT_EQ(hex(out), want);

  auto opener = detail::Aead::make(key, detail::Aead::Direction::open);
  Bytes back(plain.size());
  ASSERT_TRUE(opener->open(n, ad, out, back.data()));
  EXPECT_EQ(back, plain);
  // One changed bit in the ciphertext is enough for the tag check to fail, although key, nonce and
  // associated data are still right.
  out[3] ^= 1;
  EXPECT_FALSE(opener->open(n, ad, out, back.data()));
}

// HMAC is spelled out over the digest, so its key handling is checked on
// its own: keys shorter than BLAKE2s's 64-byte block, exactly one block, and
// longer (hashed first), against Python's hmac with hashlib.blake2s.
TEST(Primitives, HmacBlake2sMatchesPythonHmac) {
  struct Case {
    Bytes key;
    Bytes message;
    const char* want;
  };
  // Gives the bytes 0, 1, 2 and so on, so a key that was cut or shifted would yield another
  // result.
  auto counting = [](std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  };
  const Case cases[] = {
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {counting(32), bytes("noise"), "5e7d00b579e32373a64507b6266bf347a6d09728deeef2d2e64aac60955d71e7"},
      {counting(64), Bytes(100, 'a'), "17c0ee748f53ca2170026b05416630bdb6e5ab53a4c4f4d63534cdd1f670521c"},
      {counting(65), bytes("x"), "c20a573abd7a49781d032eb36aa7ff10dfd52796daebd11c1f5a3452273532b9"},
      {Bytes(100, 'k'), {}, "7f7edc0fafb7f1209dcfcac6a608318cc8fb329dafea8601c52c4495215249d0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(detail::hmac_blake2s(c.key, c.message)), c.want) << c.key.size() << "-byte key";
    // The message may come in two parts.
    const auto half = static_cast<std::ptrdiff_t>(c.message.size() / 2);
    // Splitting the message must not change the result. The empty message gives two empty parts,
    // one byte gives an empty first part, and "noise" splits into 2 and 3 bytes.
    EXPECT_EQ(hex(detail::hmac_blake2s(c.key, Bytes(c.message.begin(), c.message.begin() + half),
                                       Bytes(c.message.begin() + half, c.message.end()))),
              c.want);
  }
}

// Four zero bytes, then the 64-bit counter with its lowest byte first: 0x0102030405060708 comes
// out as 08 07 06 down to 01.
TEST(Primitives, NonceIsZerosThenLittleEndianCounter) {
  EXPECT_EQ(hex(detail::nonce_bytes(0)), "000000000000000000000000");
  EXPECT_EQ(hex(detail::nonce_bytes(0x0102030405060708)), "000000000807060504030201");
}

TEST(Keypair, FreshPairsWhosePublicKeyMatchesThePrivate) {
  auto a = generate_static_keypair();
  auto b = generate_static_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->public_key, b->public_key);
  // Derives the public key again from the private one, so the two halves of a pair are shown to
  // belong together.
  EXPECT_EQ(detail::X25519Key::from_private(a->private_key)->public_key(), a->public_key);
}

TEST(Psk, MatchesHkdfOfPythonCryptography) {
  REQUIRE_PYTHON_REFERENCE();
  struct Case {
    std::string secret;
    std::string_view label;
    std::string id;
  };
  // The second, third and fourth cases differ from the first in just the id, the label or the
  // secret. The last two try an empty secret, and a long one with an id beyond ASCII.
  const Case cases[] = {
      {"dial-in secret", kRunnerLegLabel, "r1"},
      {"dial-in secret", kRunnerLegLabel, "r2"},
      {"dial-in secret", kEnrolLabel, "r1"},
      {"another secret", kRunnerLegLabel, "r1"},
      {"", kEnrolLabel, "laptop"},
      {std::string(200, 'x'), kRunnerLegLabel, "ünïcode-id"},
  };
  // One run of the script serves all cases: "psk", then secret, label and id for each. The secret
  // is passed as hex, so its bytes need no quoting or encoding.
  std::vector<std::string> args = {"psk"};
  for (const auto& c : cases) {
    args.push_back(hex(bytes(c.secret)));
    args.push_back(std::string(c.label));
    args.push_back(c.id);
  }
  auto out = run_script(args);
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    std::string want;
    // The script answers with one line per case in the order of the arguments, so a missing line
    // stops the test before the pairs can get out of step.
    ASSERT_TRUE(std::getline(lines, want));
    const Psk key = derive_psk(c.secret, c.label, c.id);
    EXPECT_EQ(hex(key), want) << c.secret << " " << c.label << " " << c.id;
    for (const auto& s : seen) EXPECT_NE(s, want);  // every input gives its own key
    seen.push_back(want);
  }
  // The byte form and the text form agree.
  EXPECT_EQ(derive_psk(bytes("dial-in secret"), kRunnerLegLabel, "r1"),
            derive_psk(std::string_view("dial-in secret"), kRunnerLegLabel, "r1"));
}

}  // namespace
