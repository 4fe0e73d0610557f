// open_picture_source over a runner socket: who may open, what the viewer
// is given (the verified copy), the one-at-a-time and rate limits, and
// picture files made on the fly in every accepted format.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "platform/opener.hpp"
#include "runner/graphics/picture_source.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::ws::conn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrel_config_common::sha256;
using ombrel_config_common::sha256_hex;

// The contents are a format's signature and some filler: enough to be recognised, but not pictures
// that could be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR....";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "JFIF";
const std::string kGif87 = "GIF87a\x01\x00\x01\x00";
const std::string kGif89 = "GIF89a\x01\x00\x01\x00";
// WEBP stands at offset 8, after RIFF and a four-byte length. The explicit count keeps the zero
// bytes of that length, which would otherwise end the string.
const std::string kWebp = std::string("RIFF\x1a\x00\x00\x00", 8) + "WEBPVP8L";

// A viewer that appends each path it is given, with what it can see of
// its environment, to a log.
struct Viewer {
  test::TempDir dir;
  // This must stay below dir, because members are initialised in order of declaration and the path
  // is built from it.
  fs::path log = dir / "calls";
  Viewer() {
    // The script writes one line for each start. An unset variable prints as nothing, so "bus=
    // secret=" means that neither value reached the viewer.
    test::write_file(dir / "viewer.sh",
                     "#!/bin/sh\n"
                     "echo \"$1 bus=${OMBREL_BUS-} secret=${OMBREL_RUNNER_SECRET-}\" >> '" + log.string() + "'\n",
                     true);
    // The opener is a setting of the whole process, so the destructor has to put the usual program
    // back for later tests.
    ombrel_platform::set_opener_program((dir / "viewer.sh").string());
  }
  ~Viewer() { ombrel_platform::set_opener_program("/usr/bin/xdg-open"); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // No log file means the viewer was never started, and the list is empty.
    std::istringstream in(fs::exists(log) ? test::read_file(log) : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

struct Pictures : ::testing::Test {
  // The open-rate guard is the process's: each test starts with no opens counted.
  void SetUp() override { ombrel_runner::picture_source::opens().clear(); }
  test::TempDir dir;
  std::unique_ptr<test::TestRunner> runner;
  std::unique_ptr<test::WsClient> client;
  session::SessionId live = ombrel_config_common::Uuid::v4();
  // Holds the other ends of the session handle for as long as the fixture lives.
  std::vector<session::TaskEnds> ends;

  // The kind decides how the runner treats the connection. The live session is put into the map
  // under its mutex, and after that the client is created.
  void start(ClientKind kind) {
    runner = std::make_unique<test::TestRunner>(cli::Resolved::for_ardu(), kind);
    runner->run([&]() -> boost::asio::awaitable<void> {
      auto [h, e] = session::new_handle(live, std::make_shared<Doorbell>(runner->io().get_executor()),
                                        session::Activity::Running);
      auto guard = co_await runner->state().sessions->mutex.lock();
      runner->state().sessions->map.emplace(live, h);
      ends.push_back(std::move(e));
    });
    client = std::make_unique<test::WsClient>(runner->socket());
  }
  void TearDown() override {
    // The client goes first. The remembered pictures belong to the process, not to the runner, so
    // the session's entries must be removed by hand.
    client.reset();
    picture_source::sources().forget_all(live);
  }
  // A picture file the live session showed.
  std::string shown(const std::string& name, const std::string& content) {
    test::write_file(dir / name, content);
    // The digest is tied to the path at this moment. A test that later rewrites the file thereby
    // makes the two disagree.
    picture_source::sources().note(live, {{sha256(content), (dir / name).string()}}, kitty::Clock::now());
    return sha256_hex(content);
  }
  json open(std::uint64_t id, const std::string& digest, session::SessionId session) {
    const json req = {{"op", "open_picture_source"}, {"id", id}, {"sha256", digest}, {"session_id", session.to_string()}};
    return client->ask(req);
  }
};

// The remote, rewritten and over-limit cases all expect this same text, so the reply does not say
// which check refused.
const json kNotOpened = "picture source not opened";

TEST_F(Pictures, ARemoteConnectionIsRefused) {
  start(ClientKind::remote);
  Viewer viewer;
  // The picture is valid and the session is live, which leaves the remote connection as the reason
  // for the refusal.
  const auto digest = shown("a.png", kPng);
  EXPECT_EQ(open(1, digest, live), json({{"op", "error"}, {"id", 1}, {"message", kNotOpened}}));
  EXPECT_TRUE(viewer.calls().empty());
}

TEST_F(Pictures, TheViewerGetsAPrivateCopyOfTheCheckedBytes) {
  start(ClientKind::local);
  Viewer viewer;
  ::setenv("OMBREL_BUS", "bus-credential", 1);
  ::setenv("OMBREL_RUNNER_SECRET", "runner-secret", 1);
  // A .png file that holds a JPEG: the copy is named by what it holds.
  const auto digest = shown("photo.png", kJpeg);
  // The variables are set around this call because a started program can inherit the environment
  // of its parent; the log line then shows that they were withheld.
  EXPECT_EQ(open(1, digest, live), json({{"op", "ok"}, {"id", 1}}));
  ::unsetenv("OMBREL_BUS");
  ::unsetenv("OMBREL_RUNNER_SECRET");
  const auto copies = *ombrel_config_common::paths::ombrel_dir() / "opened-pictures";
  // The name is the digest plus the extension of the detected format, so a JPEG shown as photo.png
  // is copied to a .jpg file.
  const auto copy = copies / (digest + ".jpg");
  ASSERT_EQ(viewer.calls(), (std::vector<std::string>{copy.string() + " bus= secret="}));
  EXPECT_EQ(test::read_file(copy), kJpeg);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The owner alone may read or write the copy, and the 0700 below keeps others out of its
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copies.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Rewritten since it was shown: not opened, the viewer not started.
  test::write_file(dir / "photo.png", kPng);
  // The digest is still that of the JPEG, but the file now holds the PNG, so the bytes no longer
  // match what was asked for.
  EXPECT_EQ(open(2, digest, live)["message"], kNotOpened);
  EXPECT_EQ(viewer.calls().size(), 1u);
}

TEST_F(Pictures, RefusedRequests) {
  start(ClientKind::local);
  Viewer viewer;
  const auto digest = shown("a.png", kPng);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The content is a PNG with its own digest, so the .bmp name is what gets it refused.
  const auto bmp = shown("a.bmp", kPng + "bmp");
  // std::filesystem takes ".png" as a stem without an extension, so this name has no picture
  // suffix.
  const auto stemless = shown(".png", kPng + "stem");
  struct Case {
    std::string digest;
    session::SessionId session;
    bool opens;
  } cases[] = {
      {upper, live, true},
      {digest.substr(1), live, false},
      {digest + "0", live, false},
      {digest.substr(1) + "g", live, false},
      {digest, ombrel_config_common::Uuid::v4(), false},  // not a live session
      {sha256_hex(std::string_view("never shown")), live, false},
      {bmp, live, false},
      {stemless, live, false},
  };
  std::uint64_t id = 0;
  // One case opens, well short of the five that fill the rate limit, so each refusal comes from
  // the request itself. The upper-case digest is accepted as the same number.
  for (const auto& c : cases) {
    const auto r = open(++id, c.digest, c.session);
    EXPECT_EQ(r["op"], c.opens ? "ok" : "error") << c.digest;
  }
  EXPECT_EQ(viewer.calls().size(), 1u);
}

TEST_F(Pictures, EveryFormatOpensAndTheSixthWithinTenSecondsDoesNot) {
  start(ClientKind::local);
  Viewer viewer;
  // The names also cover .jpeg and an upper-case .GIF. If convert is missing or fails, the first
  // entry keeps its made-up PNG.
  std::vector<std::pair<std::string, std::string>> files = {
      {"a.png", kPng}, {"b.jpeg", kJpeg}, {"c.gif", kGif87}, {"d.GIF", kGif89}, {"e.webp", kWebp}};
  // Real pictures too, where ImageMagick is at hand.
  if (std::system("command -v convert >/dev/null 2>&1") == 0 &&
      std::system(("convert -size 2x2 xc:red '" + (dir / "real.png").string() + "' 2>/dev/null").c_str()) == 0)
    files[0] = {"real.png", test::read_file(dir / "real.png")};
  std::uint64_t id = 0;
  for (const auto& [name, content] : files) EXPECT_EQ(open(++id, shown(name, content), live)["op"], "ok") << name;
  // The added "6" gives a new digest, so this is a fresh, valid picture, refused because five were
  // opened just before.
  EXPECT_EQ(open(++id, shown("f.jpg", kJpeg + "6"), live)["message"], kNotOpened);
  const auto calls = viewer.calls();
  ASSERT_EQ(calls.size(), 5u);
  // The space after the extension is the one the script puts after the path, so the match is at
  // the end of the name: b.jpeg was copied as .jpg.
  EXPECT_TRUE(calls[1].find(".jpg ") != std::string::npos) << calls[1];
  EXPECT_TRUE(calls[4].find(".webp ") != std::string::npos) << calls[4];
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
