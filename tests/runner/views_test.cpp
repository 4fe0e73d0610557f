// Views of a live session and the session's state as they see it: real
// children in real pseudo-terminals, views draining their own queues.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include <boost/asio/steady_timer.hpp>

#include "runner/session/start.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"

namespace ombrel_runner::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One attached view: its answer and everything its queue brought.
struct Viewer {
  // The receiving half of the queue whose sending half went to the session with the attach
  // command; drain is the usual way out of it.
  ws::conn::ViewQueueReceiver rx;
  AttachAnswer answer;
  // Pairs of piece number and text without its header, in the order they were taken from the
  // queue.
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  std::vector<std::string> events;

  // Takes whatever waits now and returns, without blocking. It sorts messages by kind, so the
  // order between a frame and an event is lost, while the order within each kind is kept.
  void drain() {
    while (auto m = rx.try_receive()) {
      if (m->kind == ws::conn::ViewMessage::Kind::Frame) {
        const auto v = m->bytes.view();
        std::uint64_t seq = 0;
        // The piece number is eight bytes at offset 17, highest byte first: bytes ending in 1, 2
        // after six zeros give 1 * 256 + 2 = 258. Without the cast, a byte above 127 could be
        // negative where char is signed, and would set all the higher bits.
        for (int k = 0; k < 8; ++k) seq = (seq << 8) | static_cast<unsigned char>(v[17 + k]);
        // The text starts at 25, right behind the number (17 + 8). A frame must therefore hold at
        // least 25 bytes; one of exactly 25 gives empty text.
        frames.emplace_back(seq, std::string(v.substr(25)));
      } else {
        events.emplace_back(m->bytes.view());
      }
    }
  }
  // Joins the pieces before a test searches them, because the terminal may deliver one word split
  // over two pieces. A missing number leaves no mark in the result.
  std::string output() const {
    std::string all;
    for (auto& [seq, bytes] : frames) all += bytes;
    return all;
  }
  // Counts events that contain the text, not its occurrences: an event holding it twice adds one.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& e : events) n += e.find(needle) != std::string::npos;
    return n;
  }
  // The number a caught-up view would attach with: after piece 7 it is 8. With no frames it is 1,
  // the number a fresh session starts from.
  std::uint64_t next_seq() const { return frames.empty() ? 1 : frames.back().first + 1; }
};

// The tests fill this either by position, where {after_hello} sets since, or by field name. Named
// fields must be given in the order declared here, so moving a field can break or change the
// callers.
struct AttachAs {
  std::optional<std::uint64_t> since;
  Size size{80, 24};
  ViewAccess access = ViewAccess::Rw;
  const char* client_tab = nullptr;  // none; kept trivial for use inside co_await
  std::optional<std::uint64_t> client_load;
  // Uses up the queue's room before the session gets it; attach takes these items out again, so
  // they don't show up in frames or events.
  std::size_t prefill = 0;  // frames of the largest size already in the queue
};

// A session under test with its views.
struct Rig {
  // Empty until start succeeds and again after end. The methods that send commands dereference it
  // unchecked, so a test must leave when start returns false.
  std::optional<SessionHandle> handle;
  // A deque, since attach hands out pointers to its elements: adding at the end leaves existing
  // elements where they are, while a growing vector would move them.
  std::deque<Viewer> views;

  SessionLaunch launch;

  // What to start (outside co_await: the compiler mishandles arrays there).
  void program(const char* name, std::initializer_list<const char*> args, bool from_output = true) {
    launch.program = name;
    // Arguments are appended, so calling this twice on one Rig would start the program with both
    // lists.
    for (const char* a : args) launch.args.emplace_back(a);
    launch.activity_from_output = from_output;
  }

  // Reports a failure with EXPECT and a false result rather than ASSERT, because ASSERT expands to
  // a plain return, which a coroutine may not contain. The test bodies check with EXPECT and leave
  // with co_return for the same reason.
  asio::awaitable<bool> start() {
    auto started = co_await spawn_session_under(SessionId::v4(), launch, session::new_changes(),
                                                session::new_events(), StartOptions{}, test::pool());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return false;
    handle = std::move(*started);
    co_return true;
  }

  // Builds a queue, gives its sending end to the session and keeps the receiving end in a new
  // Viewer. The pointer returned is not null even when the attach failed; the answer then keeps
  // its default values.
  asio::awaitable<Viewer*> attach(AttachAs as) {
    auto [tx, rx] = ws::conn::make_view_queue();
    const Chunk filler(std::string(ombrel_proto::FRAME_MAX, ' '));
    for (std::size_t i = 0; i < as.prefill; ++i) {
      ws::conn::ViewMessage m{ws::conn::ViewMessage::Kind::Event, filler};
      // The filler has to go in before tx is moved into the command below, so that the session
      // meets a queue already short of room.
      tx.try_send(std::move(m));
    }
    cmd::Attach a;
    a.since = as.since;
    // Numbered by the views attached so far, so the first is "view 0".
    a.label = "view " + std::to_string(views.size());
    a.queue = std::move(tx);
    a.size = as.size;
    a.access = as.access;
    // The field stays unset for a null pointer; building a std::string from null is not allowed.
    if (as.client_tab) a.client_tab = std::string(as.client_tab);
    a.client_load = as.client_load;
    auto answer = co_await handle->attach(std::move(a));
    EXPECT_TRUE(answer.has_value());
    auto& v = views.emplace_back();
    v.rx = std::move(rx);
    if (answer) v.answer = std::move(*answer);
    // Removes the filler, which comes out first because the queue keeps its order. What remains is
    // what the session sent.
    for (std::size_t i = 0; i < as.prefill; ++i) v.rx.try_receive();
    co_return &v;
  }

  // Every command queued before has been handled; then the views drain.
  asio::awaitable<void> settle() {
    // The size itself is ignored: it is the wait for the reply that counts. This covers commands
    // only; output of the child comes in its own time, and tests wait for it with WAIT_FOR.
    co_await handle->size();
    for (auto& v : views) v.drain();
  }

  // Suspends the coroutine on a timer instead of blocking its thread, then empties every view's
  // queue, so that long output doesn't overflow a queue while a test waits.
  asio::awaitable<void> tick() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
    for (auto& v : views) v.drain();
  }

  // Lasts at least d, as a tick begun before the deadline is finished. Tests use it to give an
  // unwanted event time to appear before they check that it did not.
  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;)
      co_await tick();
  }

  // Does nothing when the start failed. Afterwards the handle is empty, so no command may follow,
  // though what the views collected can still be read.
  asio::awaitable<void> end() {
    if (handle) co_await handle->quit();
    handle.reset();
  }
};

// Waits (up to 15 s) for a condition, draining the views meanwhile.
#define WAIT_FOR(rig, cond)                                                                              \
  for (auto until_ = std::chrono::steady_clock::now() + 15s; !(cond) && std::chrono::steady_clock::now() < until_;) \
  co_await (rig).tick()

template <typename T>
T run(std::function<asio::awaitable<T>()> body) {
  // The limit of 60 s leaves room for a WAIT_FOR that runs its full 15 s. The tests return 0 only
  // because the body must return a value; nobody looks at it.
  return test::run_async<T>(std::move(body), 2, std::chrono::seconds(60));
}

TEST(Views, AttachModesFullTailAndGap) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    // Each read holds the shell until the test sends a line, so the test decides when output
    // appears. stty -echo keeps the typed lines out of that output. The 400,000 bytes at the end
    // push the earliest pieces out of the ring.
    rig.program("sh", {"-c", "stty -echo; read a; printf 'hello\\n'; read b; printf 'more\\n'; read c; "
                                          "head -c 400000 /dev/zero | tr '\\0' x; printf END; read d"});
    if (!co_await rig.start())
      co_return 0;
    // Fresh session: full, empty snapshot, both numbers 1.
    Viewer* first = co_await rig.attach({});
    EXPECT_TRUE(first->answer.snapshot.empty());
    EXPECT_EQ(first->answer.base_seq, 1u);
    EXPECT_EQ(first->answer.next_seq, 1u);
    EXPECT_FALSE(first->answer.gap);
    EXPECT_TRUE(first->answer.cursor_visible);

    co_await rig.handle->input("1\n");
    WAIT_FOR(rig, first->output().find("hello") != std::string::npos);
    // The shell now waits in its second read, so this number marks the border between "hello" and
    // "more" for the views attached below.
    const std::uint64_t after_hello = first->next_seq();

    // Caught up: tail with nothing to replay.
    Viewer* second = co_await rig.attach({after_hello});
    EXPECT_EQ(second->answer.next_seq, after_hello);
    EXPECT_TRUE(second->answer.snapshot.empty());
    EXPECT_FALSE(second->answer.gap);

    co_await rig.handle->input("2\n");
    WAIT_FOR(rig, first->output().find("more") != std::string::npos);
    co_await rig.settle();
    EXPECT_NE(second->output().find("more"), std::string::npos);

    // Behind: tail replays only what it missed.
    Viewer* third = co_await rig.attach({after_hello});
    co_await rig.settle();
    EXPECT_TRUE(third->answer.snapshot.empty());
    EXPECT_FALSE(third->answer.gap);
    EXPECT_NE(third->output().find("more"), std::string::npos);
    EXPECT_EQ(third->output().find("hello"), std::string::npos);
    EXPECT_FALSE(third->frames.empty());
    // EXPECT does not stop the test, so front() needs its own guard against an empty list.
    if (!third->frames.empty()) {
      // since is inclusive: it names the first piece wanted, not the last one seen.
      EXPECT_EQ(third->frames.front().first, after_hello);
    }

    // Ahead of the ring: tail, nothing replayed.
    Viewer* ahead = co_await rig.attach({1'000'000});
    co_await rig.settle();
    EXPECT_FALSE(ahead->answer.gap);
    EXPECT_TRUE(ahead->answer.snapshot.empty());
    EXPECT_TRUE(ahead->frames.empty());

    // Past the ring's reach: gap, with a snapshot.
    co_await rig.handle->input("3\n");
    WAIT_FOR(rig, first->output().find("END") != std::string::npos);
    Viewer* late = co_await rig.attach({1});
    EXPECT_TRUE(late->answer.gap);
    EXPECT_GT(late->answer.base_seq, 1u);
    EXPECT_NE(late->answer.snapshot.find("END"), std::string::npos);
    // The snapshot stays bounded, although the program printed 400,000 bytes just before.
    EXPECT_LE(late->answer.snapshot.size(), 47'601u);

    // Every earlier view heard of each newcomer; none of itself.
    co_await rig.settle();
    // Four views came after the first: second, third, ahead and late.
    EXPECT_EQ(first->count("\"ev\":\"presence\""), 4u);
    EXPECT_EQ(late->count("\"ev\":\"presence\""), 0u);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, TailReplayLargerThanTheQueueBecomesGap) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    // One byte every 4 ms, so that most writes arrive as pieces of their own; 500 of them take at
    // least 2 s, well within the wait.
    rig.program("python3", {"-c",
                                        "import os, sys, time\n"
                                        "sys.stdin.readline()\n"
                                        "for i in range(500):\n"
                                        "    os.write(1, b'x')\n"
                                        "    time.sleep(0.004)\n"
                                        "os.write(1, b'END')\n"
                                        "sys.stdin.readline()\n"});
    if (!co_await rig.start())
      co_return 0;
    Viewer* first = co_await rig.attach({});
    co_await rig.handle->input("go\n");
    WAIT_FOR(rig, first->output().find("END") != std::string::npos);
    const auto pieces = first->frames.size();
    // On a busy machine several writes can be read as one piece. With too few pieces the replay
    // could fit, and the checks below would prove nothing.
    EXPECT_GT(pieces, 260u) << "the writes came in too few pieces";
    if (pieces <= 260) co_return 0;
    // 248 = the queue's 256 frames less 8: more than that is sent as a snapshot.
    Viewer* tail = co_await rig.attach({first->frames.front().first});
    co_await rig.settle();
    // Starting from the first piece this view would need all of them, more than 260 and so above
    // the limit of 248.
    EXPECT_TRUE(tail->answer.gap);
    EXPECT_NE(tail->answer.snapshot.find("END"), std::string::npos);
    EXPECT_TRUE(tail->frames.empty());
    // One that missed few enough is replayed.
    Viewer* near = co_await rig.attach({first->frames[pieces - 200].first});
    co_await rig.settle();
    EXPECT_FALSE(near->answer.gap);
    EXPECT_TRUE(near->answer.snapshot.empty());
    // From index pieces - 200 to the last is 200 frames: with 503 pieces, indexes 303 to 502. The
    // program is waiting for input, so no newer piece adds to the count.
    EXPECT_EQ(near->frames.size(), 200u);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, ReplayIntoAFullQueueReportsTheGap) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    rig.program("sh", {"-c", "stty -echo; read a; printf 'one\\n'; read b"});
    if (!co_await rig.start()) co_return 0;
    Viewer* first = co_await rig.attach({});
    co_await rig.handle->input("\n");
    WAIT_FOR(rig, first->output().find("one") != std::string::npos);
    // A queue with no room left loses the replay: the answer says so.
    Viewer* full = co_await rig.attach({.since = 1, .prefill = ws::conn::kViewQueueFrames});
    // Piece 1 is asked for and the output is tiny, so the gap comes from the missing room in the
    // queue and not from the ring's reach.
    EXPECT_TRUE(full->answer.gap);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, ClaimedSizeReachesTheChild) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    // The first read keeps stty from running until the claim has been handled; otherwise it could
    // print the size from before.
    rig.program("sh", {"-c", "read a; stty size; read b"});
    if (!co_await rig.start()) co_return 0;
    Viewer* owner = co_await rig.attach({.size = {120, 40}});
    Viewer* other = co_await rig.attach({.size = {90, 30}});
    // A claim needs no size of its own: the one given at attach, 120 by 40, takes effect.
    co_await rig.handle->claim_size(owner->answer.view_id);
    co_await rig.settle();
    EXPECT_EQ(co_await rig.handle->size(), (Size{120, 40}));
    EXPECT_EQ(owner->count("\"ev\":\"resize_applied\""), 1u);
    EXPECT_EQ(other->count("\"effective_size\":{\"cols\":120,\"rows\":40}"), 2u);  // resize_applied, presence
    // The last event is the presence that follows the resize, and it names the new owner to the
    // other view too.
    EXPECT_NE(other->events.back().find("\"is_size_owner\":true"), std::string::npos);
    co_await rig.handle->input("\n");
    WAIT_FOR(rig, owner->output().find("40 120") != std::string::npos);
    // stty prints rows before columns, the reverse of Size. WAIT_FOR gives up silently, so this
    // check is what fails when the text never came.
    EXPECT_NE(owner->output().find("40 120"), std::string::npos);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, SizeRules) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    rig.program("sh", {"-c", "read a"});
    if (!co_await rig.start()) co_return 0;
    Viewer* a = co_await rig.attach({.size = {0, 0}});
    Viewer* b = co_await rig.attach({.size = {100, 30}});
    Viewer* ro = co_await rig.attach({.size = {50, 10}, .access = ViewAccess::Ro});

    // Without an owner nothing changes the size, not even a resize.
    co_await rig.handle->resize(b->answer.view_id, 110, 33, 0);
    co_await rig.settle();
    // Still the starting size, though views of three other sizes are attached.
    EXPECT_EQ(co_await rig.handle->size(), (Size{80, 24}));
    EXPECT_EQ(a->count("\"ev\":\"resize_applied\""), 0u);
    // The resize is recorded for the view itself and told to the others, even while it has no
    // effect on the terminal.
    EXPECT_NE(a->events.back().find("\"size\":{\"cols\":110,\"rows\":33}"), std::string::npos);

    // Claims of a read-only or an unknown view are ignored, silently.
    const auto before = a->events.size();
    co_await rig.handle->claim_size(ro->answer.view_id);
    co_await rig.handle->claim_size(ViewId::v4());
    co_await rig.settle();
    EXPECT_EQ(a->events.size(), before);
    EXPECT_EQ(co_await rig.handle->size(), (Size{80, 24}));

    // 0 by 0 becomes 1 by 1; 2,000 by 5 becomes 1,000 by 5.
    co_await rig.handle->claim_size(a->answer.view_id);
    co_await rig.settle();
    EXPECT_EQ(co_await rig.handle->size(), (Size{1, 1}));
    // The view owns the size now, so its resize takes effect without a new claim.
    co_await rig.handle->resize(a->answer.view_id, 2000, 5, 0);
    co_await rig.settle();
    EXPECT_EQ(co_await rig.handle->size(), (Size{1000, 5}));
    EXPECT_NE(b->events.back().find("\"effective_size\":{\"cols\":1000,\"rows\":5}"), std::string::npos);

    // Resize and detach of an unknown view still tell the views.
    const auto presences = b->count("\"ev\":\"presence\"");
    co_await rig.handle->resize(ViewId::v4(), 10, 10, 0);
    co_await rig.handle->detach(ViewId::v4());
    co_await rig.settle();
    // One presence for each of the two commands.
    EXPECT_EQ(b->count("\"ev\":\"presence\""), presences + 2);

    // The owner leaves: the size stays.
    co_await rig.handle->detach(a->answer.view_id);
    co_await rig.settle();
    EXPECT_EQ(co_await rig.handle->size(), (Size{1000, 5}));
    // Ownership passes to nobody when the owner leaves.
    EXPECT_EQ(b->events.back().find("\"is_size_owner\":true"), std::string::npos);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, ReloadedTabReplacesItsEarlierViews) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    rig.program("sh", {"-c", "read a"});
    if (!co_await rig.start()) co_return 0;
    // Same tab, growing load number: the view with load 2 pushes out this one with load 1. The
    // last attach, again with load 1, must not push out load 2.
    Viewer* old_tab = co_await rig.attach({.size = {100, 30}, .client_tab = "tab-1", .client_load = 1});
    Viewer* other_tab = co_await rig.attach({.client_tab = "tab-2", .client_load = 1});
    co_await rig.handle->claim_size(old_tab->answer.view_id);
    Viewer* reloaded = co_await rig.attach({.client_tab = "tab-1", .client_load = 2});
    Viewer* older_load = co_await rig.attach({.client_tab = "tab-1", .client_load = 1});
    // The list in the last answer shows who was still attached after all the replacements.
    const auto& present = older_load->answer.views;
    auto has = [&](const Viewer* v) {
      for (auto& i : present)
        if (i.view_id == v->answer.view_id) return true;
      return false;
    };
    EXPECT_FALSE(has(old_tab));
    EXPECT_TRUE(has(other_tab));
    EXPECT_TRUE(has(reloaded));
    // The replaced view was the size owner; the reloaded tab does not inherit that and would have
    // to claim again.
    for (auto& i : present) EXPECT_FALSE(i.is_size_owner);
    // The views come sorted by their ids.
    for (std::size_t i = 1; i < present.size(); ++i)
      EXPECT_LT(std::memcmp(present[i - 1].view_id.bytes.data(), present[i].view_id.bytes.data(), 16), 0);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, RedrawNudgesTheWidthAndBack) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    rig.program("python3", {"-c",
                                        "import fcntl, os, signal, struct, termios, time\n"
                                        "def on_winch(s, f):\n"
                                        "    rows, cols = struct.unpack('hh', fcntl.ioctl(0, termios.TIOCGWINSZ, b'0000'))\n"
                                        "    os.write(1, b'W%d\\n' % cols)\n"
                                        "signal.signal(signal.SIGWINCH, on_winch)\n"
                                        "os.write(1, b'ready\\n')\n"
                                        "while True: time.sleep(1)\n"});
    if (!co_await rig.start())
      co_return 0;
    Viewer* v = co_await rig.attach({});
    // "ready" is written after the handler is installed. SIGWINCH is ignored by default, so a
    // nudge before that would leave no trace.
    WAIT_FOR(rig, v->output().find("ready") != std::string::npos);
    co_await rig.handle->redraw();
    co_await rig.handle->redraw();  // within the 200 ms: nothing
    WAIT_FOR(rig, v->output().find("W80") != std::string::npos);
    // Time for a second nudge to show, had the repeated redraw not been dropped.
    co_await rig.pause(400ms);
    const auto out = v->output();
    // The terminal turns each newline the program writes into \r\n.
    EXPECT_NE(out.find("W79\r\nW80\r\n"), std::string::npos) << out;
    // The first and the last find agree only if W80 occurs once.
    EXPECT_EQ(out.find("W80"), out.rfind("W80")) << out;
    EXPECT_EQ(co_await rig.handle->size(), (Size{80, 24}));
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, CursorFlickerSendsNothingASettledChangeOneEvent) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    // Hides the cursor for 0.1 s and shows it again, then later hides it for good. The letters A
    // and B follow the escape sequences, so seeing one means the sequence before it was read.
    rig.program("sh", {"-c", "read a; printf '\\033[?25l'; sleep 0.1; printf '\\033[?25hA'; read b; "
                                          "printf '\\033[?25lB'; read c"});
    if (!co_await rig.start())
      co_return 0;
    Viewer* v = co_await rig.attach({});
    co_await rig.handle->input("\n");
    WAIT_FOR(rig, v->output().find('A') != std::string::npos);
    // Longer than the flicker by far, so an event merely delayed would have come by now.
    co_await rig.pause(700ms);
    EXPECT_EQ(v->count("\"ev\":\"cursor_visibility\""), 0u);
    co_await rig.handle->input("\n");
    WAIT_FOR(rig, v->count("\"ev\":\"cursor_visibility\"") > 0);
    EXPECT_EQ(v->count("\"visible\":false"), 1u);
    Viewer* late = co_await rig.attach({});
    // A new view learns the cursor state from its answer, without needing an event.
    EXPECT_FALSE(late->answer.cursor_visible);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, TitleGlyphsSetTheStateAndTheAlertFollows) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    // Sets the window title twice, with the input lines deciding when. Only the titles change, so
    // they alone drive the state.
    rig.program("sh", {"-c", "stty -echo; read a; printf '\\033]0;\\342\\240\\213 Working\\007'; read b; "
                                          "printf '\\033]0;\\342\\234\\263 Claude Code\\007'; read c"});
    if (!co_await rig.start())
      co_return 0;
    Viewer* v = co_await rig.attach({});
    co_await rig.handle->input("\n");
    WAIT_FOR(rig, v->count("\"state\":\"working\"") > 0);
    EXPECT_EQ(rig.handle->activity(), Activity::Working);
    co_await rig.handle->input("\n");
    WAIT_FOR(rig, v->count("\"state\":\"waiting\"") > 0);
    EXPECT_EQ(rig.handle->activity(), Activity::Waiting);
    // The state turns to waiting first and the alert comes later; this check must run before any
    // further wait.
    EXPECT_EQ(v->count("\"unread\":true"), 0u);
    WAIT_FOR(rig, v->count("\"unread\":true") > 0);
    EXPECT_EQ(v->count("\"unread\":true"), 1u);
    EXPECT_NE(rig.handle->kept_alert().since, 0u);
    EXPECT_TRUE(rig.handle->waited().has_value());
    // A newly attached view hears of the alert.
    Viewer* late = co_await rig.attach({});
    co_await rig.settle();
    // The alert reaches a late view as an event in its queue, which is why the settle comes first.
    EXPECT_EQ(late->count("\"unread\":true"), 1u);
    co_await rig.handle->seen();
    co_await rig.settle();
    EXPECT_EQ(v->count("\"unread\":false"), 1u);
    // since is nonzero while an alert is kept and returns to 0 once it was seen.
    EXPECT_EQ(rig.handle->kept_alert().since, 0u);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, MonitorVerdictAndAgentReportDecideASessionWithoutOutputJudgement) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    rig.program("sh", {"-c", "read a"}, false);
    if (!co_await rig.start()) co_return 0;
    Viewer* v = co_await rig.attach({});
    co_await rig.handle->turn_report(2s, 0, 0);
    co_await rig.settle();
    EXPECT_EQ(rig.handle->activity(), Activity::Waiting);  // no glyph, monitor says working: as idle
    // Background helpers keep an idle agent working.
    ombrel_connector::wire::State st;
    st.phase = "idle";
    st.agents = 1;
    rig.handle->set_agent_report(st);
    // The same turn report as before, so the agent's single helper is all that differs between the
    // two results.
    co_await rig.handle->turn_report(2s, 0, 0);
    co_await rig.settle();
    EXPECT_EQ(rig.handle->activity(), Activity::Working);
    EXPECT_EQ(v->count("\"state\":\"working\""), 1u);
    co_await rig.end();
    co_return 0;
  });
}

TEST(Views, DeadSessionStillTakesViews) {
  run<int>([]() -> asio::awaitable<int> {
    Rig rig;
    rig.program("sh", {"-c", "printf bye; exit 3"});
    if (!co_await rig.start()) co_return 0;
    WAIT_FOR(rig, rig.handle->cells->ended.load());
    co_await rig.pause(100ms);
    Viewer* v = co_await rig.attach({});
    co_await rig.settle();
    EXPECT_NE(v->answer.snapshot.find("bye"), std::string::npos);
    EXPECT_EQ(v->events.size(), 2u);
    // Guards the indexes below, since a failed EXPECT lets the test go on.
    if (v->events.size() != 2) co_return 0;
    EXPECT_NE(v->events[0].find("\"ev\":\"exit\""), std::string::npos);
    EXPECT_NE(v->events[0].find("\"code\":3"), std::string::npos);
    // The order matters: the exit with its code comes first, then the dead state.
    EXPECT_NE(v->events[1].find("\"state\":\"dead\""), std::string::npos);
    co_await rig.end();
    co_return 0;
  });
}

}  // namespace
}  // namespace ombrel_runner::session

namespace ombrel_runner::session {
namespace {

// The front end's own renderer, when installed (npm ci in
// tests/termscreen/xterm-oracle), checks the repaint a full-screen program
// gets after its screen shrank: everything a view received, written into a
// terminal of the new size, must show what a view attaching afterwards is
// given, though the program drew for the old size and never repainted.
TEST(Views, AlternateScreenIsRepaintedAfterASizeChange) {
  const auto oracle = std::filesystem::path(OMBREL_SOURCE_DIR) / "tests/termscreen/xterm-oracle";
  OMBREL_REQUIRE_REFERENCE(std::system("command -v node >/dev/null 2>&1") == 0, "Node is not installed");
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(oracle / "node_modules/@xterm/headless/package.json"),
                           "xterm.js headless is not installed: run `npm ci` in tests/termscreen/xterm-oracle");
  test::TempDir dir;
  // Declared outside the coroutine and filled by reference, because they are compared after the
  // session has ended.
  std::string stream, snapshot;
  run<int>([&]() -> asio::awaitable<int> {
    Rig rig;
    // Draws in the alternate screen at places that a 40 by 10 screen lacks, such as row 24, and
    // then only waits, so any repaint after the resize must come from the session.
    rig.program("python3", {"-c",
                            "import os, sys\n"
                            "os.write(1, b'\\x1b[?1049h\\x1b[2J\\x1b[1;1HTOP LEFT\\x1b[12;30H\\x1b[7mmiddle\\x1b[0m'\n"
                            "            b'\\x1b[24;1HBOTTOM\\x1b[5;5H')\n"
                            "sys.stdin.readline()\n"});
    if (!co_await rig.start()) co_return 0;
    Viewer* v = co_await rig.attach({.size = {40, 10}});
    WAIT_FOR(rig, v->output().find("BOTTOM") != std::string::npos);
    // Attaching with 40 by 10 alone changes nothing; the claim is what shrinks the screen.
    co_await rig.handle->claim_size(v->answer.view_id);
    WAIT_FOR(rig, v->count("\"ev\":\"resize_applied\"") > 0);
    co_await rig.settle();
    // Attached after the change, so its snapshot is the expected picture for the new size.
    Viewer* late = co_await rig.attach({.size = {40, 10}});
    stream = v->output();
    snapshot = late->answer.snapshot;
    co_await rig.end();
    co_return 0;
  });
  // ASSERT works here, outside the coroutine. It also catches a failed start, which leaves both
  // strings empty.
  ASSERT_FALSE(snapshot.empty());
  test::write_file(dir / "stream", stream);
  test::write_file(dir / "snapshot", snapshot);
  // The 40 10 passed on must match the size claimed above. Errors of the tool go into the same
  // file as its differences, so a failure prints either.
  const std::string cmd = "node '" + (std::filesystem::path(OMBREL_SOURCE_DIR) / "tools/snapshot_diff.mjs").string() +
                          "' '" + (dir / "stream").string() + "' '" + (dir / "snapshot").string() +
                          "' 40 10 > '" + (dir / "diff").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << test::read_file(dir / "diff");
}

}  // namespace
}  // namespace ombrel_runner::session

// The macro is this file's own: it ends here, before a file compiled after it in
// the same unit defines its own.
#undef WAIT_FOR
