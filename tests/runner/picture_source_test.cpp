// Picture sources: the registry, the rate guard, the file check and the open
// sequence with a recording script in place of the desktop's opener.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "platform/opener.hpp"
#include "runner/graphics/kitty/file_read.hpp"
#include "runner/graphics/picture_source.hpp"
#include "common/temp_env.hpp"
#include "support.hpp"

namespace ombrel_runner::picture_source {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ombrel_config_common::sha256;
using ombrel_config_common::Uuid;

// A PNG signature followed by text that is no image data. The checks below accept it, so they look
// at the leading bytes and do not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

Digest digest_of(std::string_view s) { return sha256(s); }
kitty::SourceNote note_of(std::string_view content, std::string path) { return {digest_of(content), std::move(path)}; }

// Exactly 64 hex digits in either case are a digest. One digit fewer or more, a letter past f, a
// trailing space and an empty text are refused, not trimmed or padded.
TEST(PictureSource, DigestTexts) {
  const std::string good(64, 'a');
  EXPECT_TRUE(parse_sha256(good));
  EXPECT_TRUE(parse_sha256(std::string(32, 'A') + std::string(32, '9')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(63, 'a') + " ", std::string()}) {
    EXPECT_FALSE(parse_sha256(bad)) << bad;
  }
  EXPECT_EQ(parse_sha256(ombrel_config_common::sha256_hex(std::string_view("x"))), digest_of("x"));
}

TEST(PictureSource, NotingKeepsOneEntryPerDigestAndTheLimits) {
  Sources s;
  const auto a = Uuid::v4();
  const auto t0 = kitty::Clock::now();
  s.note(a, {note_of("x", "/one.png")}, t0);
  // The same digest under a new path replaces the entry, so the size stays 1 and the later path is
  // the one found.
  s.note(a, {note_of("x", "/two.png")}, t0 + 1s);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.find(a, digest_of("x"), t0 + 2s), "/two.png");
  // Entries belong to a session: the digest is known, but not to this one.
  EXPECT_EQ(s.find(Uuid::v4(), digest_of("x"), t0 + 2s), std::nullopt);

  // With x already there, these 64 bring the session to 65 entries, one past its limit, and x has
  // the earliest time.
  for (int i = 0; i < 64; ++i) s.note(a, {note_of("p" + std::to_string(i), "/p.png")}, t0 + 2s);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_FALSE(s.find(a, digest_of("x"), t0 + 2s));  // the 65th dropped the session's oldest

  // Three more sessions of 64 add 192 to the first session's 64, which is exactly the overall
  // limit of 256, so nothing is dropped yet.
  for (int k = 0; k < 3; ++k) {
    const auto other = Uuid::v4();
    for (int i = 0; i < 64; ++i) s.note(other, {note_of("o" + std::to_string(i), "/o.png")}, t0 + 3s);
  }
  EXPECT_EQ(s.size(), 256u);
  EXPECT_TRUE(s.find(a, digest_of("p0"), t0 + 3s));
  // A new session is far below its own limit, so it is the overall limit that pushes an entry out.
  // The p entries share one time, and p0 goes because it was noted first among them.
  s.note(Uuid::v4(), {note_of("z", "/z.png")}, t0 + 3s);  // the 257th
  EXPECT_EQ(s.size(), 256u);
  EXPECT_FALSE(s.find(a, digest_of("p0"), t0 + 3s));  // the oldest of all went
  EXPECT_TRUE(s.find(a, digest_of("p1"), t0 + 3s));
  s.forget_all(a);
  EXPECT_FALSE(s.find(a, digest_of("p1"), t0 + 3s));
}

TEST(PictureSource, EntriesExpireAfterAnHour) {
  Sources s;
  const auto a = Uuid::v4();
  const auto t0 = kitty::Clock::now();
  s.note(a, {note_of("x", "/x.png")}, t0);
  // The hour is inclusive: an entry exactly 3600 s old is still found, one second later it is not.
  EXPECT_TRUE(s.find(a, digest_of("x"), t0 + 3600s));
  EXPECT_FALSE(s.find(a, digest_of("x"), t0 + 3601s));
  EXPECT_EQ(s.size(), 1u);  // skipped, not removed
  // Noting is what clears out expired entries: x goes as y comes in, and the size stays 1.
  s.note(a, {note_of("y", "/y.png")}, t0 + 3601s);
  EXPECT_EQ(s.size(), 1u);
}

TEST(PictureSource, AtMostFiveOpensInTenSeconds) {
  Opens o;
  const auto t0 = kitty::Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(o.take(t0 + std::chrono::milliseconds(i)));
  EXPECT_FALSE(o.take(t0 + 5s));
  // The open at t0 is exactly 10 s old and no longer counts, which leaves the four at 1 to 4 ms.
  // The attempt refused at 5 s must not count either, or this would be the sixth.
  EXPECT_TRUE(o.take(t0 + 10s));
}

// Sets an environment variable for the length of a scope.
using ombrel_test::ScopedEnv;

struct PictureCheck : ::testing::Test {
  // The open-rate guard is the process's: each test starts with no opens counted.
  void SetUp() override { opens().clear(); }
  test::TempDir dir;
  // Declared after dir because its value is built from dir's path. The copies that opening makes
  // then land in the temporary folder and not in the user's home.
  ScopedEnv home{"OMBREL_HOME", (dir.path() / "home").string()};
  std::string file(const std::string& name, const std::string& content) {
    test::write_file(dir / name, content);
    return (dir / name).string();
  }
};

// The digest matches and the limit is ample in each case, so the name and the leading bytes alone
// decide. The two need not agree: GIF content under .png passes. A bare "png" or ".png" has no
// extension, and "RIFF1234WEB" stops one letter short of the WEBP mark.
TEST_F(PictureCheck, ExtensionAndContentMustEachBeAPicture) {
  const std::string gif = "GIF89a....";
  const std::string webp = "RIFF\x01\x02\x03\x04WEBPVP8 ";
  struct Case {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"picture.PNG", kPng, true},       {"picture.png", gif, true},     {"a.jpeg", "\xff\xd8\xff\xe0", true},
      {"a.webp", webp, true},            {"a.Jpg", "GIF87a", true},      {"picture.txt", kPng, false},
      {"png", kPng, false},              {".png", kPng, false},          {"a.png", "plain text", false},
      {"a.gif", "RIFF1234WEB", false},
  };
  for (const auto& c : cases) {
    const auto p = file(c.name, c.content);
    EXPECT_EQ(checked(p, digest_of(c.content), 1000).has_value(), c.ok) << c.name;
  }
}

TEST_F(PictureCheck, SizeDigestAndLinks) {
  // One byte over the limit passed below; the shorter text cut from it is exactly at the limit and
  // is accepted.
  const std::string big = kPng + std::string(3'080'193 - kPng.size(), 'x');
  const auto p = file("big.png", big);
  EXPECT_FALSE(checked(p, digest_of(big), 3'080'192));
  const std::string fits = big.substr(0, 3'080'192);
  const auto q = file("fits.png", fits);
  EXPECT_EQ(checked(q, digest_of(fits), 3'080'192), q);
  EXPECT_FALSE(checked(q, digest_of(kPng), 3'080'192));  // rewritten since it was noted
  std::filesystem::create_symlink(q, dir / "link.png");
  // A link is followed and the answer is the real file's path, not the link's.
  EXPECT_EQ(checked((dir / "link.png").string(), digest_of(fits), 3'080'192), q);
  std::filesystem::create_directory(dir / "folder.png");
  // A folder is refused even though its name ends in .png.
  EXPECT_FALSE(checked((dir / "folder.png").string(), digest_of(""), 100));
}

// Replaces the desktop's opener with a script that records its arguments,
// environment and open descriptors, then exits with `status`.
struct Recorder {
  test::TempDir dir;
  std::filesystem::path script = dir / "opener.sh";
  // The script writes its three records before it sleeps, so they do not depend on how long it
  // runs or on its exit status.
  explicit Recorder(int status = 0, int sleep_seconds = 0) {
    test::write_file(script,
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n"
                     "env > '" + (dir / "env").string() + "'\n"
                     "ls /proc/$$/fd > '" + (dir / "fds").string() + "'\n"
                     "sleep " + std::to_string(sleep_seconds) + "\n"
                     "exit " + std::to_string(status) + "\n",
                     true);
    ombrel_platform::set_opener_program(script.string());
  }
  // The opener program is a setting of the whole process, so the usual one is put back for later
  // tests.
  ~Recorder() { ombrel_platform::set_opener_program("/usr/bin/xdg-open"); }
  std::string args() const { return test::read_file(dir / "args"); }
};

TEST(PictureOpener, OnScreenTellsTheOpenersOutcome) {
  {
    Recorder ok(0);
    EXPECT_TRUE(on_screen("/some/picture.png"));
    EXPECT_EQ(ok.args(), "/some/picture.png\n");
  }
  {
    Recorder failing(3);
    EXPECT_FALSE(on_screen("/x.png"));
  }
  {
    Recorder slow(0, 3);  // still running after 1.5 s: counts as started
    EXPECT_TRUE(on_screen("/x.png"));
  }
  // No Recorder stands here, so the setting is changed and put back by hand. A program that cannot
  // be started counts as a failure, like a non-zero exit.
  ombrel_platform::set_opener_program("/nonexistent/opener");
  EXPECT_FALSE(on_screen("/x.png"));
  ombrel_platform::set_opener_program("/usr/bin/xdg-open");
}

TEST_F(PictureCheck, TheOpenSequence) {
  Recorder recorder;
  const auto session = Uuid::v4();
  const auto p = file("shown.png", kPng);
  sources().note(session, {note_of(kPng, p)}, kitty::Clock::now());
  const auto hex = ombrel_config_common::sha256_hex(kPng);
  // The inner coroutine refers to this call's digest, which stays alive because run_async returns
  // the finished result.
  auto open = [&](std::string digest) {
    return test::run_async<bool>([&]() -> asio::awaitable<bool> { co_return co_await open_picture_source(session, digest); });
  };

  EXPECT_TRUE(open(hex));
  // The viewer is given the verified copy, not the noted file.
  const auto copy = dir / "home/.ombrel/opened-pictures" / (hex + ".png");
  // The recorder prints one argument per line, so this also shows that the path was the sole
  // argument.
  EXPECT_EQ(recorder.args(), copy.string() + "\n");
  EXPECT_EQ(test::read_file(copy), kPng);

  // Another open in progress turns this one away at once.
  {
    auto held = opening().try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(open(hex));
  }
  // 63 digits are no digest at all; the next case is a well-formed digest that nobody noted.
  EXPECT_FALSE(open(hex.substr(1)));
  EXPECT_FALSE(open(ombrel_config_common::sha256_hex(std::string_view("other"))));
  // The note still names this path, but the content no longer has the noted digest.
  test::write_file(p, kPng + "changed");
  EXPECT_FALSE(open(hex));
  // The noted content is put back so that the changed file cannot be the cause of the last
  // refusal.
  test::write_file(p, kPng);
  sources().forget_all(session);  // the session ended
  EXPECT_FALSE(open(hex));
}

}  // namespace
}  // namespace ombrel_runner::picture_source
