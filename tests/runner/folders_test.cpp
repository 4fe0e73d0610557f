// Folder checks on bounded workers and the folder requests over a real
// runner socket: check_dirs, list_dirs, make_dir, a hung browse_dir. Hung
// work is a real worker thread blocked on a latch the test holds, through
// the workers' test hook.
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/browse/config.hpp"
#include "runner/fs_bounded.hpp"
#include "runner/ws/requests/folders.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::ws::conn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using fs_bounded::kFolder;
using fs_bounded::kMissing;
using fs_bounded::kUnknown;

// Holds workers on the chosen paths until opened; records every path that
// reached a worker.
struct Hang {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mu;
  std::set<std::string> hung;
  std::vector<std::string> seen;
  explicit Hang(std::set<std::string> paths) : hung(std::move(paths)) {
    fs_bounded::set_before_work([this, opened = opened](const std::string& path) {
      bool hold;
      {
        std::lock_guard lock(mu);
        seen.push_back(path);
        hold = hung.contains(path);
      }
      if (hold) opened.wait();
    });
  }
  ~Hang() {
    open();
    fs_bounded::set_before_work(nullptr);
    for (int i = 0; i < 500 && fs_bounded::live_workers() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  void open() {
    std::call_once(once, [&] { gate.set_value(); });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::once_flag once;
};

template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  return test::run_async<T>(std::move(body), 2);
}

TEST(FolderChecks, OneFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "f", "x");
  fs::create_symlink(dir / "d", dir / "link");
  Hang hook({});
  struct Case {
    std::string path;
    bool trusted;
    std::uint8_t answer;
    bool worker;
  } cases[] = {
      {(dir / "d").string(), false, kFolder, true},   {(dir / "link").string(), false, kFolder, true},
      {(dir / "f").string(), false, kMissing, true},  {(dir / "none").string(), false, kMissing, true},
      {"", false, kMissing, false},                   {"//server/share", false, kUnknown, false},
      {"\\\\server\\share", false, kUnknown, false},  {"\\\\?\\UNC\\server\\x", false, kUnknown, false},
      {"//server/share", true, kMissing, true},
  };
  for (const auto& c : cases) {
    const auto before = hook.count();
    auto got = run<std::uint8_t>([&]() -> asio::awaitable<std::uint8_t> {
      co_return co_await fs_bounded::check_one(c.path, 2s, 10s, nullptr, c.trusted);
    });
    EXPECT_EQ(got, c.answer) << c.path;
    EXPECT_EQ(hook.count() > before, c.worker) << c.path;
  }
}

TEST(FolderChecks, ManyFolders) {
  test::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(dir / std::to_string(i));
    paths.push_back((dir / std::to_string(i)).string());
  }
  Hang hook({});
  auto all = [&](std::vector<std::string> p, std::size_t chunk, std::size_t enough) {
    return run<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      co_return co_await fs_bounded::check_all(2s, 10s, p, chunk, enough, nullptr, true);
    });
  };
  EXPECT_TRUE(all({}, 16, SIZE_MAX).empty());
  auto one_at_a_time = all({paths[0], "", (dir / "nope").string()}, 0, SIZE_MAX);
  EXPECT_EQ(one_at_a_time, (std::vector<std::uint8_t>{kFolder, kMissing, kMissing}));
  // The bound on found folders is tested before each chunk: 12 found in the
  // first chunk of 12, the rest is not checked.
  auto bounded = all(paths, 12, 12);
  ASSERT_EQ(bounded.size(), 30u);
  EXPECT_EQ(std::count(bounded.begin(), bounded.end(), kFolder), 12);
  EXPECT_EQ(std::count(bounded.begin(), bounded.begin() + 12, kFolder), 12);
  // With 5 per chunk and a bound of 12, the third chunk makes it 15.
  auto over = all(paths, 5, 12);
  EXPECT_EQ(std::count(over.begin(), over.end(), kFolder), 15);
}

TEST(FolderChecks, TimeRunsOut) {
  test::TempDir dir;
  std::vector<std::string> paths;
  for (const char* n : {"a", "b", "c"}) {
    fs::create_directories(dir / n);
    paths.push_back((dir / n).string());
  }
  // The first folder answers after 150 ms; the second gets only what is
  // left of 250 ms and misses it; the third is not checked.
  fs_bounded::set_before_work([&](const std::string& p) {
    if (p == paths[0]) std::this_thread::sleep_for(150ms);
    if (p == paths[1]) std::this_thread::sleep_for(400ms);
  });
  auto got = run<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    co_return co_await fs_bounded::check_all(2s, 250ms, paths, 1, SIZE_MAX, nullptr, false);
  });
  fs_bounded::set_before_work(nullptr);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{kFolder, kUnknown, kUnknown}));
  for (int i = 0; i < 100 && fs_bounded::live_workers() > 0; ++i) std::this_thread::sleep_for(10ms);
}

TEST(FolderChecks, SixteenHungChecksHoldBackFurtherChecks) {
  test::TempDir dir;
  std::set<std::string> hung;
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back((dir / ("hung" + std::to_string(i))).string());
    hung.insert(paths.back());
  }
  fs::create_directories(dir / "free");
  const std::string free = (dir / "free").string();
  Hang hook(hung);
  auto got = run<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto first = co_await fs_bounded::check_all(50ms, 1s, paths, 16, SIZE_MAX, &fs_bounded::CHECKS, false);
    EXPECT_EQ(first, std::vector<std::uint8_t>(16, kUnknown));
    const auto counted = co_await fs_bounded::check_one(free, 1s, 1s, &fs_bounded::CHECKS, false);
    const auto plain = co_await fs_bounded::check_one(free, 1s, 1s, nullptr, false);
    co_return std::vector<std::uint8_t>{counted, plain};
  });
  EXPECT_EQ(got, (std::vector<std::uint8_t>{kUnknown, kFolder}));
  // The free checks' workers answer before they give back their slots.
  for (int i = 0; i < 100 && fs_bounded::live_workers() > 16; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fs_bounded::live_workers(), 16u);
  EXPECT_EQ(fs_bounded::CHECKS.live.load(), 16u);
}

// A turn released after a later turn took its key leaves the later one's
// entry: a third turn still waits, for the second only.
TEST(FolderTurns, AReleasedTurnLeavesItsSuccessorsEntry) {
  auto first = fs_bounded::take_turn({"/turns/x"});
  auto second = fs_bounded::take_turn({"/turns/x", "/turns/y"});
  EXPECT_EQ(second.waits.size(), 1u);
  EXPECT_TRUE(first.waits.empty());
  { auto gone = std::move(first.over); }
  auto third = fs_bounded::take_turn({"/turns/x"});
  ASSERT_EQ(third.waits.size(), 1u);
  EXPECT_NE(third.waits[0], second.waits[0]);  // not first's signal
  // The receiver third waits on belongs to second: released with second.
  const bool raised = run<bool>([&]() -> asio::awaitable<bool> {
    { auto gone = std::move(second.over); }
    co_await fs_bounded::wait_turns(third.waits);
    co_return true;
  });
  EXPECT_TRUE(raised);
  auto fourth = fs_bounded::take_turn({"/turns/y", "/turns/y"});  // repeated keys count once
  EXPECT_EQ(fourth.over.keys(), (std::vector<std::string>{"/turns/y"}));
  EXPECT_TRUE(fourth.waits.empty());
}

// --- the requests over a runner socket ---------------------------------------

struct Requests : ::testing::Test {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  std::unique_ptr<test::TestRunner> runner;
  std::unique_ptr<test::WsClient> client;
  void SetUp() override { start(ClientKind::local); }
  void start(ClientKind kind) {
    client.reset();
    runner = std::make_unique<test::TestRunner>(cli::Resolved::for_ardu(), kind);
    runner->state().browse->store(browse::BrowseConfig::from_raw({root.string()}, root.string()));
    client = std::make_unique<test::WsClient>(runner->socket());
  }
  json ask(const json& req, std::chrono::milliseconds limit = 5000ms) { return client->ask(req, limit); }
};

TEST_F(Requests, CheckDirsAnswersForTheFirst256) {
  fs::create_directories(root / "here");
  test::write_file(root / "file", "x");
  json dirs = json::array({(root / "here").string(), (root / "file").string(), "//nas/share", ""});
  for (int i = 0; i < 296; ++i) dirs.push_back((root / ("missing" + std::to_string(i))).string());
  const auto r = ask({{"op", "check_dirs"}, {"id", 1}, {"dirs", dirs}});
  ASSERT_EQ(r["op"], "dirs_checked");
  ASSERT_EQ(r["exists"].size(), 256u);
  EXPECT_EQ(r["exists"][0], json({{"dir", (root / "here").string()}, {"exists", true}}));
  EXPECT_EQ(r["exists"][1], json({{"dir", (root / "file").string()}, {"exists", false}}));
  EXPECT_EQ(r["exists"][2], json({{"dir", "//nas/share"}, {"exists", false}, {"unknown", true}}));
  EXPECT_EQ(r["exists"][3], json({{"dir", ""}, {"exists", false}}));
  EXPECT_EQ(r["exists"][255]["dir"], (root / "missing251").string());
}

TEST_F(Requests, ListDirsSuggestsTwelveExistingHistoryFolders) {
  const auto claude = fs::path(std::getenv("CLAUDE_CONFIG_DIR"));
  fs::remove_all(claude);
  EXPECT_EQ(ask({{"op", "list_dirs"}, {"id", 1}}),
            json({{"op", "dirs"}, {"id", 1}, {"dirs", json::array()}, {"default_cwd", root.string()},
                  {"roots", {root.string()}}, {"settings_api", true}}));

  fs::create_directories(claude);
  std::string history;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const auto p = root / ("p" + std::to_string(i));
    if (i % 3 != 1) fs::create_directories(p);  // every third is gone
    history += json({{"display", "x"}, {"project", p.string()}, {"timestamp", 1000 + i}}).dump() + "\n";
  }
  for (int i = 19; i >= 0 && expected.size() < 12; --i)
    if (i % 3 != 1) expected.push_back((root / ("p" + std::to_string(i))).string());
  test::write_file(claude / "history.jsonl", history);
  const auto r = ask({{"op", "list_dirs"}, {"id", 2}});
  EXPECT_EQ(r["dirs"], json(expected));
  EXPECT_EQ(r["settings_api"], true);
}

TEST_F(Requests, MakeDirOfAnExistingName) {
  fs::create_directories(root / "taken");
  EXPECT_EQ(ask({{"op", "make_dir"}, {"id", 1}, {"parent", root.string()}, {"name", "taken"}})["message"],
            "directory already exists");
  EXPECT_EQ(ask({{"op", "make_dir"}, {"id", 2}, {"parent", root.string()}, {"name", "new"}}),
            json({{"op", "dir_made"}, {"id", 2}, {"path", (root / "new").string()}}));
}

// The first listing of a hung folder gives up after 10 s; the second, asked
// right after it, waits its own 10 s behind it and starts no thread.
TEST_F(Requests, HungFolderListingAnswersAfterTenSeconds) {
  fs::create_directories(root / "hung");
  const std::string hung = (root / "hung").string();
  Hang hook({hung});
  EXPECT_TRUE(client->send(test::control(json({{"op", "browse_dir"}, {"id", 1}, {"path", hung}}).dump())));
  EXPECT_TRUE(client->send(test::control(json({{"op", "browse_dir"}, {"id", 2}, {"path", hung + "/"}}).dump())));
  // The connection goes on meanwhile.
  EXPECT_EQ(ask({{"op", "check_dirs"}, {"id", 3}, {"dirs", {root.string()}}})["exists"][0]["exists"], true);
  std::map<std::uint64_t, std::string> texts;
  while (texts.size() < 2) {
    auto r = client->until(
        [&](const test::Received& m) {
          const auto id = test::reply_id(m);
          return id == 1u || id == 2u;
        },
        15000ms);
    ASSERT_TRUE(r);
    texts[*test::reply_id(*r)] = json::parse(r->bytes.substr(1))["message"];
  }
  EXPECT_EQ(texts[1], "the folder did not answer within 10 s");
  EXPECT_EQ(texts[2], "the folder did not answer within 10 s");
  EXPECT_EQ(hook.count(), 2u);  // the hung listing and the check; not the second listing
  EXPECT_EQ(fs_bounded::live_workers(), 1u);
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
