// Browse requests on bounded workers: answers, session counts, hung folders,
// the cap on workers, and the turn per folder. Hung work is a real worker
// thread blocked on a latch the test holds.
#include <pthread.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/ws/requests/browse_handlers.hpp"
#include "support.hpp"

namespace ombrel_runner::ws::conn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Blocks workers until opened.
struct Latch {
  // Must stay declared before `opened`, whose initialiser takes the future from this promise;
  // members are initialised in declaration order.
  std::promise<void> gate;
  // A shared future, so each hanging lambda can hold its own copy. One open() then releases all of
  // them, and a copy keeps the shared state alive even after the Latch itself is gone.
  std::shared_future<void> opened = gate.get_future().share();
  // Call at most once per latch: a second set_value on the same promise throws std::future_error.
  void open() { gate.set_value(); }
};

// Takes off the leading 0x03 byte, since the JSON text starts only at the second byte. The check
// is an EXPECT because ASSERT cannot be used in a function that returns a value.
json body(const Message& m) {
  EXPECT_EQ(m[0], '\x03');
  return json::parse(m.substr(1));
}

// Released workers end on their own time, so this polls for up to 500 x 10 ms = 5 s. The loop
// stops at or below the baseline, but the assertion wants exact equality. A failed ASSERT here
// leaves only this helper, not the calling test.
void wait_workers_back(std::size_t baseline) {
  for (int i = 0; i < 500 && fs_bounded::live_workers() > baseline; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fs_bounded::live_workers(), baseline);
}

std::shared_ptr<const browse::BrowseConfig> config_for(const fs::path& root) {
  return std::make_shared<const browse::BrowseConfig>(browse::BrowseConfig::from_raw({root.string()}, std::nullopt));
}

TEST(BrowseHandlers, ListingWithSessionCounts) {
  test::TempDir dir;
  fs::create_directories(dir / "proj/a");
  fs::create_directories(dir / "proj/b");
  const auto proj = fs::canonical(dir / "proj");

  auto sessions = session::new_sessions();
  std::vector<session::TaskEnds> ends;
  // Two sessions sit in `a` and one in `b`. The last path keeps its trailing slash, so the count
  // for `b` below also shows that "proj/b/" is matched to the entry "proj/b".
  for (auto cwd : {proj / "a", proj / "a", proj / "b/"}) {
    auto [h, e] = session::new_handle(ombrel_config_common::Uuid::v4(),
                                      std::make_shared<Doorbell>(test::io().get_executor()), session::Activity::Running);
    h.cwd = cwd.string();
    sessions->map.emplace(h.session_id, h);
    ends.push_back(std::move(e));
  }
  auto msg = test::run_async<Message>([&]() -> asio::awaitable<Message> {
    auto counts = co_await session_counts(*sessions);
    auto config = config_for(dir.path());
    // The turn is taken for the same path that is then listed; the reply call receives both
    // separately, so they have to be kept in step.
    auto turn = listing_turn(proj.string());
    co_return co_await browse_dir_reply(7, proj.string(), std::move(counts), std::move(config), std::move(turn));
  });
  const auto j = body(msg);
  EXPECT_EQ(j["op"], "dir_listing");
  EXPECT_EQ(j["id"], 7);
  ASSERT_EQ(j["listing"]["entries"].size(), 2u);
  EXPECT_EQ(j["listing"]["entries"][0]["session_count"], 2);
  EXPECT_EQ(j["listing"]["entries"][0]["running_count"], 2);
  // Would be 0 if the trailing slash in the session's folder were compared literally.
  EXPECT_EQ(j["listing"]["entries"][1]["session_count"], 1);

  auto outside = test::run_async<Message>([&]() -> asio::awaitable<Message> {
    auto config = config_for(dir.path());
    auto turn = listing_turn("/");
    SessionCounts none;
    co_return co_await browse_dir_reply(8, "/", std::move(none), std::move(config), std::move(turn));
  });
  EXPECT_EQ(body(outside)["message"], "path is outside the allowed roots");

  auto sys = test::run_async<Message>([&]() -> asio::awaitable<Message> {
    auto turn = listing_turn(std::nullopt);
    co_return co_await browse_system_reply(9, std::nullopt, false, std::move(turn));
  });
  EXPECT_EQ(body(sys)["listing"]["fs_root"], true);
}

TEST(BrowseHandlers, HungFolderAnswersTimeOutAndStartsNoSecondThread) {
  test::TempDir dir;
  const std::size_t baseline = fs_bounded::live_workers();
  Latch latch;
  // This folder is never created. The timeout reply expected further down therefore comes from the
  // occupied turn, not from looking at the disk, which would find nothing there.
  const std::string key = (dir / "hung").string();

  struct Seen {
    fs_bounded::OutcomeKind first, second;
    std::size_t live_between;
    std::string reply;
    std::string name;
  };
  auto seen = test::run_async<Seen>(
      [&]() -> asio::awaitable<Seen> {
        Seen s;
        // Shared with the lambda because the worker runs on its own thread and may outlive this
        // coroutine's frame.
        auto thread_name = std::make_shared<std::string>();
        auto hang = [opened = latch.opened, thread_name] {
          char buf[32] = {};
          ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
          *thread_name = buf;
          opened.wait();
          return 1;
        };
        auto t1 = listing_turn(key);
        auto first = co_await fs_bounded::run<int>(std::move(t1), 200ms, nullptr, hang);
        s.first = first.kind;
        // Sampled after the first call gave up but while its worker is still blocked: giving up on
        // an answer does not end the thread.
        s.live_between = fs_bounded::live_workers();
        auto quick = [] { return 2; };
        auto t2 = listing_turn(key);
        // The same key is still held by the hung worker, so this work does not get to start within
        // its 200 ms. The result is NotYet rather than Late, and the thread count stays at one
        // above the baseline.
        auto second = co_await fs_bounded::run<int>(std::move(t2), 200ms, nullptr, quick);
        s.second = second.kind;
        auto config = config_for(dir.path());
        auto t3 = listing_turn(key);
        SessionCounts none;
        // The explicit 200 ms limit keeps the test short. The expected text still says 10 s, so
        // the wording does not follow the limit passed in.
        auto m = co_await browse_dir_reply(3, key, std::move(none), std::move(config), std::move(t3), 200ms);
        s.reply = body(m)["message"].get<std::string>();
        s.name = *thread_name;
        co_return s;
      },
      2);
  EXPECT_EQ(seen.first, fs_bounded::OutcomeKind::Late);
  EXPECT_EQ(seen.second, fs_bounded::OutcomeKind::NotYet);
  EXPECT_EQ(seen.live_between, baseline + 1);
  EXPECT_EQ(seen.reply, "the folder did not answer within 10 s");
  EXPECT_EQ(seen.name, "ombrel-fs");
  EXPECT_EQ(fs_bounded::live_workers(), baseline + 1);  // only the hung one

  latch.open();
  wait_workers_back(baseline);
  // Once the chain of waiting calls has ended the folder answers again.
  auto after = test::run_async<fs_bounded::OutcomeKind>([&]() -> asio::awaitable<fs_bounded::OutcomeKind> {
    // The calls that timed out above may still be ahead in the chain for this key, so early tries
    // can end without an answer. Lost serves here as the result for "none of the 100 tries was
    // answered".
    for (int i = 0; i < 100; ++i) {
      auto quick = [] { return 3; };
      auto turn = listing_turn(key);
      auto r = co_await fs_bounded::run<int>(std::move(turn), 2s, nullptr, quick);
      if (r.kind == fs_bounded::OutcomeKind::Answered) co_return r.kind;
    }
    co_return fs_bounded::OutcomeKind::Lost;
  });
  EXPECT_EQ(after, fs_bounded::OutcomeKind::Answered);
}

TEST(BrowseHandlers, SixtyFourHungWorkersRefuseMore) {
  test::TempDir dir;
  const std::size_t baseline = fs_bounded::live_workers();
  Latch latch;
  auto reply = test::run_async<std::string>(
      [&]() -> asio::awaitable<std::string> {
        // Counting from the baseline fills the pool to exactly 64 even if other workers are alive:
        // with a baseline of 2, 62 are added. At 20 ms each, a full round takes about 1.3 s.
        for (std::size_t i = baseline; i < 64; ++i) {
          auto hang = [opened = latch.opened] {
            opened.wait();
            return 0;
          };
          // Each worker needs its own key. With a shared one, the later calls would queue behind
          // the first and start no thread, and the cap would not be reached.
          auto turn = listing_turn("/hung/" + std::to_string(i));
          co_await fs_bounded::run<int>(std::move(turn), 20ms, nullptr, hang);
        }
        auto config = config_for(dir.path());
        // Nothing in this test has used this folder's key, so its turn is free and the refusal can
        // only come from the cap.
        auto t1 = listing_turn(dir.path().string());
        SessionCounts none;
        auto m = co_await browse_dir_reply(4, dir.path().string(), std::move(none), config, std::move(t1));
        auto t2 = make_dir_turn(dir.path().string(), "x");
        auto made = co_await make_dir_reply(5, dir.path().string(), "x", config, std::move(t2));
        co_return body(m)["message"].get<std::string>() + "|" + body(made)["message"].get<std::string>();
      },
      2);
  // Both requests meet the same cap, but the one for making a folder also tells the user that
  // nothing was made.
  EXPECT_EQ(reply,
            "too many folders are not answering; try again later|"
            "too many folders are not answering; try again later; the folder was not made");
  latch.open();
  wait_workers_back(baseline);
}

TEST(BrowseHandlers, MakeDirAnswers) {
  test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  Latch latch;
  auto replies = test::run_async<std::vector<std::string>>(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto config = config_for(root);
        // The blanks around the name are trimmed: " new " becomes the folder `new`, as the first
        // expected reply shows.
        auto t1 = make_dir_turn(root.string(), " new ");
        auto made = co_await make_dir_reply(1, root.string(), " new ", config, std::move(t1));
        out.push_back(body(made).dump());
        auto t2 = make_dir_turn(root.string(), "con.txt");
        auto bad = co_await make_dir_reply(2, root.string(), "con.txt", config, std::move(t2));
        out.push_back(body(bad)["message"]);
        // A worker busy on the new folder's key: this call is held back.
        auto hang = [opened = latch.opened] {
          opened.wait();
          return 0;
        };
        // Has to equal the key that make_dir_turn builds for the new folder: root + "/" loses its
        // slash and gives "root", then "root/held" for the child.
        std::vector<std::string> keys = {root.string() + "/held"};
        auto t3 = fs_bounded::take_turn(std::move(keys));
        // Returns after 20 ms with the worker still blocked, so the key remains taken for the next
        // request.
        co_await fs_bounded::run<int>(std::move(t3), 20ms, nullptr, hang);
        auto t4 = make_dir_turn(root.string() + "/", "held");
        auto held = co_await make_dir_reply(3, root.string() + "/", "held", config, std::move(t4), 100ms);
        out.push_back(body(held)["message"]);
        co_return out;
      },
      2);
  // Comparing dumps is stable because nlohmann::json keeps object keys sorted, whatever order they
  // are written in here.
  EXPECT_EQ(replies[0], json({{"op", "dir_made"}, {"id", 1}, {"path", (root / "new").string()}}).dump());
  EXPECT_EQ(replies[1], "invalid directory name");
  EXPECT_EQ(replies[2], "the drive did not answer within 10 s; the folder was not made");
  // Checked before the latch opens, while the key is still held, so it shows that a request held
  // back has not touched the disk.
  EXPECT_FALSE(fs::exists(root / "held"));
  latch.open();
  // Waits for zero instead of a recorded baseline, so a worker left over from an earlier test
  // would also fail this one.
  wait_workers_back(0);
}

TEST(BrowseHandlers, ListingTurnsShareKeys) {
  // The turns stay alive as locals to the end of the test, which is why later ones on the same key
  // find something to wait for.
  auto a = listing_turn(std::nullopt);
  auto b = listing_turn(std::string(""));
  EXPECT_EQ(b.waits.size(), 1u);  // no path and an empty path share the empty key
  auto c = listing_turn(std::string("/x/y/"));
  auto d = listing_turn(std::string("/x/y"));
  EXPECT_EQ(c.waits.size(), 0u);
  // "/x/y/" and "/x/y" come down to one key, so `d` waits for `c`.
  EXPECT_EQ(d.waits.size(), 1u);
  auto e = make_dir_turn("/x/y/", "  z ");
  // Making a folder takes two keys, the parent's and the new folder's, with the slash and the
  // blanks around the name already removed.
  EXPECT_EQ(e.over.keys(), (std::vector<std::string>{"/x/y", "/x/y/z"}));
  // "/x/y/z" is free and "/x/y" is held by both `c` and `d`, yet there is one wait: a turn waits
  // once per key, not once per earlier holder.
  EXPECT_EQ(e.waits.size(), 1u);
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
