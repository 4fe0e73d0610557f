// The hub's key file: first-run generation, the forms it accepts, and the
// files it refuses and leaves alone; the registry path; the hex helpers.
#include "hub/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "hub/stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel_hub_engine::config::HubConfig;
using ombrel_hub_engine::config::StaticKeypair;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

// RFC 7748 section 6.1: Alice's and Bob's X25519 key pairs.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
// The second pair gives halves that are valid in themselves but do not match the first pair's.
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

std::string hex(std::span<const std::uint8_t> b) { return ombrel_hub_engine::config::hex_encode(b); }

// The cast to unsigned char comes first because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The layout of the key file: 64 hex digits of the public key, a colon, 64 of the private key, so
// 129 characters with the private half starting at offset 65.
const std::string kAliceLine = std::string(kAlicePublic) + ":" + std::string(kAlicePrivate);

// A state root of its own for one test.
struct Root {
  // `dir` must stay the first member: members are initialised in the order they are declared, and
  // the ones below take their paths from it. They are also destroyed before it.
  TempDir dir;
  ScopedEnv home{"OMBREL_HOME", dir.path().string()};
  fs::path state = dir.path() / ".ombrel";
  fs::path key = state / "hub-noise.key";
  // The state directory exists before a test starts, so a test can plant a key file directly.
  Root() { fs::create_directories(state); }
};

TEST(Config, FirstRunWritesTheKeyFileOnceAndPythonDerivesItsPublicHalf) {
  ombrel_test::LogCapture log("info");
  Root root;
  const HubConfig config;

  auto first = config.noise_static_keypair();
  ASSERT_TRUE(first) << first.error().message;
  const std::string text = ombrel_test::slurp(root.key);
  // 64 + 1 + 64, so the generated file ends without a line break.
  EXPECT_EQ(text.size(), 129u);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}:[0-9a-f]{64}"))) << text;
  EXPECT_EQ(hub_test::mode_of(root.key), 0600);
  EXPECT_EQ(text.substr(0, 64), hex(first->public_key));
  EXPECT_EQ(text.substr(65), hex(first->private_key));
  // Taken between the two calls: an equal stamp after the second one shows that the file was read
  // and not written again.
  const auto written = hub_test::stamp_of(root.key);

  auto second = config.noise_static_keypair();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(hub_test::stamp_of(root.key), written);
  // The key file is the only name left in the directory, so writing it leaves no temporary file
  // behind.
  EXPECT_EQ(hub_test::names_in(root.state), (std::vector<std::string>{"hub-noise.key"}));

  const auto lines = log.lines();
  // Two calls but one line: the notice belongs to generation, and reading an existing key adds
  // nothing to the log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            " INFO ombrel_hub_engine::config: generated the hub Noise static keypair (first run) — clients and "
            "runners will pin this path=\"" + root.key.string() + "\"");

  // Placed after the checks that need no Python, so those have run whatever this line decides.
  REQUIRE_PYTHON_REFERENCE();
  // Offset 65 is the private half. Deriving the public key from it with an outside implementation
  // proves that the stored halves belong together, which the comparisons above do not.
  const auto derived = hub_test::python_ref({"x25519-public", text.substr(65)});
  ASSERT_TRUE(derived.ok) << derived.out;
  EXPECT_EQ(derived.out, text.substr(0, 64));
}

// Four threads share one `HubConfig` and find no key file. Whichever of them generates the key,
// all must return the one that ends up on disk.
TEST(Config, CallersAtOnceGetOneKey) {
  Root root;
  const HubConfig config;
  // Sized before any thread starts, so the elements never move, and each thread writes only its
  // own. The main thread reads them after the joins.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&] {
      auto pair = config.noise_static_keypair();
      g = pair ? hex(pair->public_key) : pair.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Needed besides the loop above: if all four calls failed with the same message, the texts would
  // agree with one another but not with the file.
  EXPECT_EQ(ombrel_test::slurp(root.key).substr(0, 64), got[0]);
}

TEST(Config, AcceptedFormsOfTheKeyFile) {
  // White space is dropped at both ends, and hex digits may be in either case, even differing
  // between the halves.
  const std::string cases[] = {
      kAliceLine,
      kAliceLine + "\n",
      "  \t" + kAliceLine + "\r\n\n",
      "\u3000" + kAliceLine + "\u00a0",  // Unicode white space, not only ASCII
      upper(kAliceLine),
      upper(std::string(kAlicePublic)) + ":" + std::string(kAlicePrivate),
  };
  for (const auto& text : cases) {
    Root root;
    hub_test::spit(root.key, text);
    const auto before = hub_test::stamp_of(root.key);
    auto pair = HubConfig{}.noise_static_keypair();
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(hex(pair->public_key), kAlicePublic) << text;
    EXPECT_EQ(hex(pair->private_key), kAlicePrivate) << text;
    // An accepted file is not tidied up: upper-case digits and extra line breaks stay on disk as
    // they were, although the keys come back the same.
    EXPECT_EQ(hub_test::stamp_of(root.key), before);
    EXPECT_EQ(ombrel_test::slurp(root.key), text);
  }
}

TEST(Config, MalformedKeyFilesAreReportedAndLeftAlone) {
  const std::string pub(kAlicePublic);
  const std::string priv(kAlicePrivate);
  // Most rows keep everything right but one point. Cutting 63 digits and adding "g" keeps the
  // length at 64, so only the character is wrong; `substr(2)` drops exactly one byte. The rows
  // that mix two key pairs are well formed as text, and only deriving the public key from the
  // private one can expose them.
  const std::string cases[] = {
      pub.substr(1) + ":" + priv,                      // 63 hex digits before the colon
      pub + priv,                                      // no colon
      pub + ":" + priv + ":",                          // a second colon
      pub + "::" + priv,                               // a second colon inside
      pub.substr(0, 63) + "g:" + priv,                 // a non-hex character, first half
      pub + ":" + priv.substr(0, 63) + "z",            // a non-hex character, second half
      pub.substr(2) + ":" + priv.substr(2),            // 31-byte halves
      pub + "00:" + priv + "00",                       // 33-byte halves
      pub + ":" + priv.substr(2),                      // one half short
      std::string(kBobPublic) + ":" + priv,            // halves that do not belong together
      pub + ":" + std::string(kBobPrivate),            // the same, the other way
      "",                                              // empty
      " \n",                                           // blank
      pub + " :" + priv,                               // a blank inside
  };
  for (const auto& text : cases) {
    Root root;
    hub_test::spit(root.key, text);
    const auto before = hub_test::stamp_of(root.key);
    auto pair = HubConfig{}.noise_static_keypair();
    ASSERT_FALSE(pair) << text;
    // One message serves every malformed text, and it names the file's path.
    EXPECT_EQ(pair.error().message,
              root.key.string() +
                  " is not a readable Noise keypair. NOT regenerating it: this is the trust anchor every enrolled "
                  "runner and client pinned. Restore it from backup, or delete it to re-key — which forces all "
                  "of them to re-enroll.")
        << text;
    EXPECT_EQ(ombrel_test::slurp(root.key), text);
    EXPECT_EQ(hub_test::stamp_of(root.key), before);
    // Refusing a file must not leave a backup copy or a new key beside it.
    EXPECT_EQ(hub_test::names_in(root.state), (std::vector<std::string>{"hub-noise.key"}));
  }
}

// The error text for an unreadable key file.
std::string cannot_read(const fs::path& key, std::string_view why) {
  // Kept apart from the message for malformed content: here the bytes could not be had as text, so
  // nothing is said about the key itself.
  return "cannot read " + key.string() + ": " + std::string(why) +
         ". NOT regenerating it (the file may well be intact) — fix access to it and restart.";
}

TEST(Config, UnreadableKeyFilesAreReportedAndLeftAlone) {
  {
    Root root;
    // A directory in the file's place exists but cannot be read as a file. It must not pass for a
    // missing key, which would lead to generating one.
    fs::create_directory(root.key);
    auto pair = HubConfig{}.noise_static_keypair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, cannot_read(root.key, "Is a directory"));
    EXPECT_TRUE(fs::is_directory(root.key));
    EXPECT_EQ(hub_test::names_in(root.state), (std::vector<std::string>{"hub-noise.key"}));
  }
  {
    Root root;
    // Replaces the two characters at offsets 70 and 71, inside the private half, so the length
    // stays 129. The bytes FF and FE never occur in UTF-8, and the file is therefore reported as
    // unreadable, not as malformed.
    const std::string text = kAliceLine.substr(0, 70) + "\xff\xfe" + kAliceLine.substr(72);
    hub_test::spit(root.key, text);
    const auto before = hub_test::stamp_of(root.key);
    auto pair = HubConfig{}.noise_static_keypair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, cannot_read(root.key, "stream did not contain valid UTF-8"));
    EXPECT_EQ(ombrel_test::slurp(root.key), text);
    EXPECT_EQ(hub_test::stamp_of(root.key), before);
  }
}

TEST(Config, AKeyFileTheUserCannotReadIsLeftAlone) {
  Root root;
  hub_test::spit(root.key, kAliceLine);
  ::chmod(root.key.c_str(), 0600);
  const auto before = hub_test::stamp_of(root.key);
  std::string got;
  if (::geteuid() == 0) {
    // Root reads every file: the check runs in a child that is "nobody".
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chmod(root.dir.path().c_str(), 0755);
    ::chmod(root.state.c_str(), 0755);
    // Copied out before the child starts, because `getpwnam` returns a pointer to storage that a
    // later call may overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Giving up root cannot be undone, so it happens in a child process and the checks below still
    // run with the test's own rights. The two directories were opened to 0755 so that the key
    // file's own mode is what stops the child, not the way to it.
    got = ombrel_test::in_child([&]() -> std::string {
      // The group goes first: once the user is no longer root, the process may not change its
      // group.
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) return "could not become nobody";
      auto pair = HubConfig{}.noise_static_keypair();
      return pair ? "read it" : pair.error().message;
    });
  } else {
    ::chmod(root.key.c_str(), 0);
    // With mode 0 even the owner is refused. The mode is put back right after, since the checks
    // below read the file again.
    auto pair = HubConfig{}.noise_static_keypair();
    got = pair ? "read it" : pair.error().message;
    ::chmod(root.key.c_str(), 0600);
  }
  EXPECT_EQ(got, cannot_read(root.key, "Permission denied"));
  EXPECT_EQ(ombrel_test::slurp(root.key), kAliceLine);
  EXPECT_EQ(hub_test::stamp_of(root.key), before);
  EXPECT_EQ(hub_test::names_in(root.state), (std::vector<std::string>{"hub-noise.key"}));
}

TEST(Config, RegistryPathIsConfiguredOrInTheStateRoot) {
  Root root;
  HubConfig config;
  EXPECT_EQ(config.registry_path_resolved(), root.state / "hub-registry.toml");
  // A configured path is returned as it stands: it is not joined to the state root, and the file
  // need not exist.
  config.registry_path = "/elsewhere/reg.toml";
  EXPECT_EQ(config.registry_path_resolved(), fs::path("/elsewhere/reg.toml"));
}

TEST(Config, HexTexts) {
  using ombrel_hub_engine::config::hex_decode;
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex(bytes), "00ab0f");
  EXPECT_EQ(hex({}), "");
  // Decoding takes both cases while encoding gives lower case, so a round trip may change the text
  // but not the bytes.
  EXPECT_EQ(hex_decode("00aB0f"), (std::vector<std::uint8_t>{0x00, 0xAB, 0x0F}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(hex_decode("abc").error(), "odd hex length");
  // The position counts characters from 0, not bytes of output. A blank is an invalid character
  // too: this helper trims nothing.
  EXPECT_EQ(hex_decode("0g").error(), "invalid hex character at 1");
  EXPECT_EQ(hex_decode(" 0").error(), "invalid hex character at 0");
}

}  // namespace
