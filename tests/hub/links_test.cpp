// Runner links, the runner pool and client sessions over real sockets: a
// WebSocket runner double on a local socket pair, python3-websockets runner
// doubles on loopback TCP (an echo with and without the subprotocol, one
// answering another subprotocol, one that accepts and never answers), and
// the real runner through runner-e2e-serve, on TCP and on its local socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>

#include "common/log_capture.hpp"
#include "hub/control/bus.hpp"
#include "hub/edge_a.hpp"
#include "hub/upstream/dial.hpp"
#include "hub/upstream/pool.hpp"
#include "hub/links_support.hpp"
#include "temp_dir.hpp"
#include "transport/support.hpp"

using namespace links_test;
using namespace ombrel_hub_engine;
using ombrel_hub_engine::client_edge::InProcessClient;
using upstream::conn::UpstreamConn;
namespace async = ombrel_config_common::async;

namespace {

// The match is a plain substring search, so a caller names only the message and fields it cares
// about and needs not know what else the log puts on the line.
bool has_line(const std::vector<std::string>& lines, std::string_view what) {
  for (const auto& l : lines)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

// The frames of a subscriber queue or down queue so far.
std::vector<std::string> take(fanout::FrameReceiver& rx) {
  // Nothing here waits: the loop stops at the first empty answer, and a frame that comes later is
  // left for the next call. What is taken is gone from the queue, so a caller that polls must
  // collect the results itself.
  std::vector<std::string> out;
  while (auto f = rx.try_receive()) out.push_back(text(*f));
  return out;
}

// What one client has received so far. The overload of take below adds to it and does not clear
// it, so a test can poll repeatedly and still compare the whole history.
struct Down {
  std::vector<std::string> frames;
  bool ended = false;
};
// Takes what the client's down queue holds; `ended` once it closed.
void take(InProcessClient& client, Down& into) {
  // An item may carry no frame, hence the second test before it is read; such an item is taken off
  // the queue and leaves no trace in `frames`.
  while (auto item = client.down.try_receive()) {
    if (*item) into.frames.push_back(text(**item));
  }
  // Looked at after the drain, so that frames still queued when the edge closed are collected
  // before `ended` is set.
  if (client.down.is_finished()) into.ended = true;
}

// A link over a socket pair to a runner double, its reader not started.
struct PairLink {
  // The handshake needs a peer that answers, so the runner double is made on the pair first. The
  // reader comes back separately because a test must first open a generation of the runner in the
  // fanout and then hand that number to start().
  PairLink(Io& io, fanout::Fanout fanout, upstream::conn::LinkOptions options, std::size_t runner_read_max = 1 << 20,
           std::string inst = "")
      : hub_end(io.strand()), runner(io, hub_end, runner_read_max) {
    auto stream = io.run(upstream::dial::handshake_local(std::move(hub_end)));
    EXPECT_TRUE(stream.has_value());
    auto made = upstream::conn::run_tasks_deferred(std::move(*stream), "r1", {std::move(inst), "", ""},
                                                   std::move(fanout), std::move(options));
    conn = std::move(made.first);
    reader = std::move(made.second);
  }
  // The order of the members matters: `hub_end` is built before `runner`, whose constructor
  // receives it by reference. Once the handshake has run it is moved from and must not be used
  // again.
  local::socket hub_end;
  PairRunner runner;
  UpstreamConn conn;
  upstream::conn::DeferredReader reader;
};

// Drains the bus receiver, passing over items without a message and events of other kinds. Each
// call thus counts only what came since the last one, and a caller that polls has to add the
// counts up.
int runner_removed_count(control::ControlBus::Receiver& rx) {
  int n = 0;
  while (auto got = rx.try_receive()) {
    if (got->message && std::holds_alternative<control::RunnerRemoved>(**got->message)) ++n;
  }
  return n;
}

// The pool of these configured runners, dialled once.
upstream::pool::RunnerPool configured_pool(Io& io, std::vector<config::RunnerConfig> runners, fanout::Fanout table) {
  // The lambda captures nothing and takes its arguments by value, so they are kept in the
  // coroutine's own frame. Captures would live in the lambda object instead, and the coroutine
  // would depend on that object outliving it.
  auto build = [](std::vector<config::RunnerConfig> r,
                  fanout::Fanout t) -> asio::awaitable<std::optional<upstream::pool::RunnerPool>> {
    co_return co_await upstream::pool::RunnerPool::from_config(std::move(r), std::move(t), {});
  };
  return std::move(*io.run(build(std::move(runners), std::move(table))));
}

// The pool of the echo double as "r2", once the double's greeting has gone
// by, so that the clients a test opens next see only their own traffic.
upstream::pool::RunnerPool echo_pool(Io& io, const Child& runner, fanout::Fanout table) {
  // Subscribed before the pool dials, because the greeting arrives right after the connection is
  // made and a later subscriber could miss it. The table passed by value shares its state with the
  // caller's, so the subscription sees what the pool's links publish.
  auto greeting = table.subscribe("r2");
  auto pool = configured_pool(io, {{"r2", "127.0.0.1:" + runner.ready(), "", ""}}, table);
  EXPECT_TRUE(wait_until([&] { return greeting.frames.size() == 1; }));
  // Without this the helper's own subscription would stay in the table, and the tests that wait
  // for a subscriber count of 2 would count it along with their clients.
  table.unsubscribe("r2", greeting.id);
  return pool;
}

// Puts the kind byte before the JSON. For {"op":"list","id":1} the frame is the byte 3 followed by
// that text, which is the form the expected strings below are written in.
Frame control_frame(std::string_view json) { return ombrel_proto::build_json(ombrel_proto::FrameKind::Control, json); }

}  // namespace

// ---- a link over a socket pair -------------------------------------------------------

TEST(RunnerLink, FramesGoDownInOrderAndEveryRunnerFrameReachesTheFanout) {
  Io io;
  fanout::Fanout table;
  // The subscription comes first and the reader starts last, so no frame from the runner can pass
  // before somebody listens.
  auto sub = table.subscribe("r1");
  PairLink link(io, table, {});
  const auto gen = table.open_runner("r1");
  std::move(link.reader).start(gen);

  // Each put runs to its end before the next begins, so here the order is set by the test. The
  // next test covers puts that overtake the writer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(io.run(link.conn.send(bytes("\x01up" + std::to_string(i)))));
  ASSERT_TRUE(wait_until([&] { return link.runner.got().size() == 3; }));
  EXPECT_EQ(link.runner.got(), (std::vector<std::string>{"\x01up0", "\x01up1", "\x01up2"}));

  ASSERT_TRUE(link.runner.send("\x02{\"a\":1}"));
  // Placed between two binary messages on purpose: once the second of those has come through, the
  // text message has already been passed over, and its absence from `seen` is certain rather than
  // a matter of timing.
  ASSERT_TRUE(link.runner.send("a text message is no frame", /*binary=*/false));
  ASSERT_TRUE(link.runner.send("\x02{\"b\":2}"));
  std::vector<std::string> seen;
  // The frames are moved into `seen` on every poll because take empties the queue. Waiting for at
  // least two, not exactly two, lets an unexpected extra frame show up in the comparison below
  // instead of as a timeout.
  ASSERT_TRUE(wait_until([&] {
    for (auto& f : take(sub.frames)) seen.push_back(f);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"\x02{\"a\":1}", "\x02{\"b\":2}"}));
  EXPECT_TRUE(link.conn.alive());
}

TEST(RunnerLink, FramesPutFasterThanTheyAreWrittenArriveOneMessageEachInOrder) {
  Io io;
  fanout::Fanout table;
  PairLink link(io, table, {});
  std::move(link.reader).start(table.open_runner("r1"));

  // Sizes from one byte to the largest frame, so that runs of waiting frames
  // both fit the writer's gathering and pass it.
  const std::size_t sizes[] = {1, 1024, 40000, 65519, 7, 30000, 300};
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < 700; ++i) {
    std::string f = "\x01" + std::to_string(i) + ":";
    // The number in front is never cut off, so every message is distinct and a swap would be
    // noticed. For i = 0 the wanted size is 1 but the prefix "\x01", "0", ":" already has 3 bytes,
    // so 3 are sent; for i = 4 the size is 7 and four x are added.
    f.resize(std::max(f.size(), sizes[i % std::size(sizes)]), 'x');
    sent.push_back(std::move(f));
  }
  // A named lambda: it must outlive the coroutine it makes.
  auto put_all = [&]() -> asio::awaitable<bool> {
    bool ok = true;
    // The put stands to the left of && so that it runs even after an earlier one failed. With `ok`
    // first, the short circuit would skip every remaining frame.
    for (const auto& f : sent) ok = co_await link.conn.send(bytes(f)) && ok;
    co_return ok;
  };
  // Spawned without waiting, unlike Io::run, so that this thread can send pings while the puts are
  // under way. The lambda refers to `sent`, `ok` is its own, and both the lambda and `sent` must
  // stay until get() returns.
  auto putting = asio::co_spawn(io.strand(), put_all(), asio::use_future);
  // The runner's pings meet the writes; their answers travel among them.
  for (int i = 0; i < 3; ++i) link.runner.ping();
  ASSERT_TRUE(putting.get());
  // The seven sizes add up to 136851 bytes and come round 100 times, about 13.7 MB in all, so the
  // wait is longer than the default of 15 s.
  ASSERT_TRUE(wait_until([&] { return link.runner.got().size() >= sent.size(); }, 60s));
  const auto got = link.runner.got();
  ASSERT_EQ(got.size(), sent.size());
  // This form of std::mismatch reads as many elements of `sent` as `got` has, which the size check
  // above makes valid. Reporting only the index keeps a failure from printing hundreds of large
  // frames.
  const auto first_wrong = std::mismatch(got.begin(), got.end(), sent.begin()).first;
  EXPECT_EQ(first_wrong, got.end()) << "message " << (first_wrong - got.begin()) << " differs";
  EXPECT_TRUE(link.conn.alive());
}

TEST(RunnerLink, AFrameThatCannotBeSealedEndsTheLinkAfterTheFramesBeforeIt) {
  ombrel_test::LogCapture log("info");
  Io io;
  fanout::Fanout table;
  // Two codecs that face each other: what the hub's seals, the runner's opens. The double only
  // records the sealed messages, so the test keeps the second codec and opens them itself at the
  // end.
  auto [hub_codec, runner_codec] = ombrel_transport::noise::TestSeam::facing_pair();
  auto codec = std::make_shared<upstream::conn::SharedCodec>(std::move(hub_codec));
  PairLink link(io, table, {.codec = codec, .bus = std::nullopt});
  std::move(link.reader).start(table.open_runner("r1"));

  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) sent.push_back("\x01sealed " + std::to_string(i));
  // The lambda is a temporary whose captures the coroutine uses while it runs. That holds here
  // because the temporary lives to the end of the whole expression, and io.run blocks inside it
  // until the coroutine is done.
  io.run([&]() -> asio::awaitable<void> {
    for (const auto& f : sent) co_await link.conn.send(bytes(f));
    co_await link.conn.send(Frame(ombrel_transport::noise::FRAME_MAX + 1, 1));
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the "a" of "after" would become part of the escape and not of the text.
    co_await link.conn.send(bytes("\x01" "after the failure"));
  }());
  // Both sides are awaited, the double's end and the hub's. After that nothing more can arrive, so
  // the count below proves that the 60 good frames were written and that neither the oversized one
  // nor the one behind it was.
  ASSERT_TRUE(wait_until([&] { return link.runner.ended() && !link.conn.alive(); }));
  const auto got = link.runner.got();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Opened in the order of arrival and with one codec for all of them: a Noise cipher counts its
    // messages, so a lost or swapped one would fail to open.
    auto opened = runner_codec.open(got[i]);
    ASSERT_TRUE(opened.has_value()) << "message " << i;
    EXPECT_EQ(text(*opened), sent[i]);
  }
  EXPECT_TRUE(has_line(log.lines(), "upstream noise seal failed — closing the connection"));
  EXPECT_TRUE(has_line(log.lines(), "upstream writer ended — closing the connection so clients learn"));
  EXPECT_TRUE(has_line(log.lines(), "reason=\"noise seal failed\""));
}

TEST(RunnerLink, PingsAndTextKeepADialledLinkAliveAndSilenceEndsIt) {
  ombrel_test::LogCapture log("info");
  Io io;
  fanout::Fanout table;
  auto sub = table.subscribe("r1");
  PairLink link(io, table, {.codec = nullptr, .bus = std::nullopt, .idle = std::chrono::milliseconds(4000)});
  std::move(link.reader).start(table.open_runner("r1"));

  // Over twice the limit, a message every fortieth of it (a loaded machine
  // may stall the sender for seconds).
  for (int i = 0; i < 90; ++i) {
    if (i % 2) link.runner.ping(); else link.runner.send("keep", /*binary=*/false);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(link.conn.alive()) << "after " << i << " messages";
  }
  // The sender has fallen silent, so only the idle limit can end the link now. The default wait of
  // 15 s leaves ample room for the 4 s limit.
  ASSERT_TRUE(wait_until([&] { return !link.conn.alive(); }));
  ASSERT_TRUE(wait_until([&] { return sub.frames.is_finished(); }));
  // The writer learns of the end from the reader's teardown, a moment later.
  EXPECT_TRUE(wait_until([&] { return !io.run(link.conn.send(bytes("\x01late"))); }));
  EXPECT_TRUE(has_line(log.lines(), "upstream idle > IDLE_TIMEOUT — treating as dead runner=\"r1\""));
}

TEST(RunnerLink, AMessageOverOneFrameEndsAPlainLink) {
  Io io;
  fanout::Fanout table;
  auto sub = table.subscribe("r1");
  PairLink link(io, table, {});
  std::move(link.reader).start(table.open_runner("r1"));

  // The two sends stand on either side of the limit: 65519 bytes pass as one frame and leave the
  // link alive, 65520 bytes end it. The first is also taken from the queue before the second goes
  // out.
  ASSERT_TRUE(link.runner.send(std::string(65519, '\x02')));
  ASSERT_TRUE(wait_until([&] { return sub.frames.size() == 1; }));
  EXPECT_EQ(sub.frames.try_receive()->size(), 65519u);
  EXPECT_TRUE(link.conn.alive());
  link.runner.send(std::string(65520, '\x02'));
  ASSERT_TRUE(wait_until([&] { return !link.conn.alive(); }));
  EXPECT_TRUE(wait_until([&] { return sub.frames.is_finished(); }));
}

TEST(RunnerLink, TeardownClosesOnlyItsOwnGenerationAndAnnouncesOnlyWithABus) {
  struct Case {
    const char* name;
    bool start;           // start the reader at all
    bool newer_open;      // the runner was opened again before the end
    bool bus;             // the link holds the control bus
    std::size_t subscribers_after;
    int removed;
  };
  // The last two columns are what must hold after the end. A reader closes the subscriptions only
  // if its generation is still the current one, and announces the removal only if it also has a
  // bus; a reader that never started does neither.
  const Case cases[] = {
      {"unstarted reader dropped", false, false, true, 1, 0},
      {"replaced by a newer generation", true, true, true, 1, 0},
      {"current generation with a bus", true, false, true, 0, 1},
      {"dialled link (no bus)", true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Io io;
    fanout::Fanout table;
    control::ControlBus bus;
    // Subscribed before the link exists, so that a removal announced at any point of the teardown
    // is counted.
    auto events = bus.subscribe();
    auto sub = table.subscribe("r1");
    std::optional<control::ControlBus> given;
    if (c.bus) given = bus;
    auto link = std::make_unique<PairLink>(io, table, upstream::conn::LinkOptions{.codec = nullptr, .bus = given});
    const auto gen = table.open_runner("r1");
    // Opening the runner again makes `gen` out of date while the reader below still starts with
    // it, as happens when a runner reconnects before its old link is torn down.
    if (c.newer_open) table.open_runner("r1");
    if (c.start) std::move(link->reader).start(gen);
    // In the unstarted case this is the event under test: the deferred reader is destroyed without
    // ever having run. In the others start() has already consumed it and only an empty shell is
    // replaced.
    link->reader = {};
    link->conn.close();
    ASSERT_TRUE(wait_until([&] { return link->runner.ended(); }));
    int removed = 0;
    // The count is summed over the polls because each call drains the receiver. The expected
    // subscriber count and the expected number of removals must hold at the same moment.
    EXPECT_TRUE(wait_until([&] {
      removed += runner_removed_count(events);
      return !(c.start && link->conn.alive()) && table.subscriber_count("r1") == c.subscribers_after &&
             removed == c.removed;
    })) << "subscribers " << table.subscriber_count("r1") << ", runner_removed " << removed;
    // alive() turns false through a started reader. In the unstarted case it therefore stays true
    // after close(), although the put on the next line is refused all the same.
    EXPECT_EQ(c.start, !link->conn.alive());
    EXPECT_FALSE(io.run(link->conn.send(bytes("\x01late"))));
  }
}

TEST(RunnerLink, CloseEndsBothTasksAndLaterPutsFail) {
  ombrel_test::LogCapture log("info");
  Io io;
  fanout::Fanout table;
  PairLink link(io, table, {});
  std::move(link.reader).start(table.open_runner("r1"));
  link.conn.close();
  ASSERT_TRUE(wait_until([&] { return !link.conn.alive() && link.runner.ended(); }));
  EXPECT_FALSE(io.run(link.conn.send(bytes("\x01late"))));
  link.conn.close();  // both tasks ended: nothing happens
  EXPECT_TRUE(has_line(log.lines(), "upstream closed by the hub runner=\"r1\""));
}

// ---- dialling ---------------------------------------------------------------------

TEST(Dial, OutcomesByRunnerDouble) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  struct Case {
    const char* mode;
    std::string token;
    std::string addr_override;  // instead of the double's address
    std::string hello_or_error;  // the first frame, or the dial's error text
  };
  const Case cases[] = {
      {"echo", "", "", R"(\x02{"n":1,"auth":null,"proto":"ombrel.v1"})"},
      {"echo", "t0k", "", R"(\x02{"n":1,"auth":"Bearer t0k","proto":"ombrel.v1"})"},
      {"nosub", "", "", "the runner answered without the subprotocol ombrel.v1"},
      {"other", "", "", "the runner answered with another subprotocol (other.v9)"},
      {"silent", "", "", "the runner did not answer within 700 ms"},
      {"echo", "t0k", "10.0.0.5:9", "refusing to send the runner token in clear"},
      {"echo", "bad\ntoken", "", "invalid secret in the header: failed to parse header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.token);
    auto runner = python_double(c.mode);
    ASSERT_FALSE(runner->ready().empty());
    Io io;
    fanout::Fanout table;
    auto sub = table.subscribe("r2");
    const std::string addr = c.addr_override.empty() ? "127.0.0.1:" + runner->ready() : c.addr_override;
    // The limit holds for every case, not just the silent one, so the answering doubles have to
    // complete their upgrade within 700 ms too. The error text of the silent case repeats this
    // number and must change with it.
    auto made = io.run(upstream::dial::dial("r2", table, addr, c.token, {.limit = 700ms}));
    std::string expected = c.hello_or_error;
    // In the raw strings of the table \x02 is four ordinary characters, not an escape. They are
    // replaced here by the single byte 2, and substr(4) keeps the JSON behind them; an error text
    // has no such start and stays as it is.
    if (expected.rfind("\\x02", 0) == 0) expected = "\x02" + expected.substr(4);
    if (!made) {
      EXPECT_EQ(made.error(), expected);
      continue;
    }
    // One string serves for both outcomes: if a dial that should fail succeeds instead, the frame
    // is compared with the error text here and the case fails.
    ASSERT_TRUE(wait_until([&] { return sub.frames.size() == 1; }));
    EXPECT_EQ(take(sub.frames), std::vector<std::string>{expected});
    // The echo answers through the link both ways.
    ASSERT_TRUE(io.run(made->send(bytes("\x01hi"))));
    ASSERT_TRUE(wait_until([&] { return sub.frames.size() == 1; }));
    EXPECT_EQ(take(sub.frames), std::vector<std::string>{"\x01hi"});
  }
}

TEST(Dial, AnAddressWithoutAPortDialsPort80) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  std::mt19937 rng(std::random_device{}());
  const std::string host = "127.0.0." + std::to_string(2 + rng() % 250);
  auto runner = python_double("echo", host, 80);
  // An empty ready text means the child ended, or its time ran out, before it printed its line.
  // Here that is taken as a failed bind, so the test is skipped and not failed.
  if (runner->ready().empty()) GTEST_SKIP() << "port 80 cannot be bound here (not root)";
  Io io;
  fanout::Fanout table;
  auto sub = table.subscribe("r2");
  auto made = io.run(upstream::dial::dial("r2", table, host, "", {}));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(wait_until([&] { return sub.frames.size() == 1; }));
}

TEST(Dial, ADialledConnectionCarriesTheKeepAliveTimer) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  OMBREL_REQUIRE_REFERENCE(std::system("ss -V >/dev/null 2>&1") == 0, "ss (iproute2) is missing");
  auto runner = python_double("echo");
  Io io;
  fanout::Fanout table;
  auto made = io.run(upstream::dial::dial("r2", table, "127.0.0.1:" + runner->ready(), "", {}));
  ASSERT_TRUE(made.has_value()) << made.error();
  // Both ends of the connection are on this machine, so ss knows two sockets for it. Filtering on
  // the destination port picks the hub's; the runner's accepted socket has that port as its
  // source. The -o option adds the timers.
  const std::string cmd = "ss -tnoH state established '( dport = :" + runner->ready() + " )'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  EXPECT_NE(out.find("timer:(keepalive,"), std::string::npos) << out;
}

// ---- the pool ---------------------------------------------------------------------

TEST(RunnerPool, LiveLinksAreKeptDeadOnesRedialledOnceUnknownIdsGetNone) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  ombrel_test::LogCapture log("info");
  auto runner = python_double("echo");
  Io io;
  fanout::Fanout table;
  auto sub = table.subscribe("r2");
  const std::string addr = "127.0.0.1:" + runner->ready();
  auto pool = configured_pool(io, {{"r2", addr, "", "R2"}}, table);
  ASSERT_TRUE(wait_until([&] { return sub.frames.size() == 1; }));
  EXPECT_EQ(take(sub.frames), std::vector<std::string>{"\x02{\"n\":1,\"auth\":null,\"proto\":\"ombrel.v1\"}"});

  EXPECT_FALSE(io.run(pool.get_or_dial("nope")).has_value());
  auto live = io.run(pool.get_or_dial("r2"));
  ASSERT_TRUE(live.has_value());
  live->close();  // the link dies; its entry stays
  ASSERT_TRUE(wait_until([&] { return !live->alive(); }));
  // The first subscription ended with its link, so the greeting of the next dial needs a new one,
  // made before that dial starts.
  auto sub2 = table.subscribe("r2");

  // Two requests at once: one dial, both get the fresh link.
  auto a = asio::co_spawn(io.strand(), pool.get_or_dial("r2"), asio::use_future);
  // Each call of io.strand() makes a new strand, so the two requests can run at the same time on
  // the two threads. On a shared strand they could only interleave where one of them suspends.
  auto b = asio::co_spawn(io.strand(), pool.get_or_dial("r2"), asio::use_future);
  auto la = a.get();
  auto lb = b.get();
  ASSERT_TRUE(la && lb);
  EXPECT_TRUE(la->alive() && lb->alive());
  ASSERT_TRUE(wait_until([&] { return sub2.frames.size() == 1; }));
  // The greeting's n went from 1 to 2, and it is the only frame waiting: the two requests led to
  // one new connection between them.
  EXPECT_EQ(take(sub2.frames), std::vector<std::string>{"\x02{\"n\":2,\"auth\":null,\"proto\":\"ombrel.v1\"}"});

  runner->stop();
  ASSERT_TRUE(wait_until([&] { return !la->alive(); }));
  EXPECT_FALSE(io.run(pool.get_or_dial("r2")).has_value());
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "upstream (re)dialed runner=\"r2\""));
  EXPECT_TRUE(has_line(lines, "upstream re-dial failed runner=\"r2\""));
}

TEST(RunnerPool, ADialInLinkCollidesOnlyWithAnotherLiveInstance) {
  using Reason = upstream::pool::InsertRefused::Reason;
  struct Case {
    const char* name;
    std::string first, second;
    bool first_dead;
    bool check;
    std::optional<Reason> refused;
  };
  // A refusal for collision needs all of three things: the present entry is alive, both instances
  // are non-empty, and they differ. Each of the next four rows breaks one of these and is
  // accepted; the last row passes them but fails the caller's check.
  const Case cases[] = {
      {"another instance while live", "a", "b", false, true, Reason::collision},
      {"the same instance again", "a", "a", false, true, std::nullopt},
      {"a newcomer without instance", "a", "", false, true, std::nullopt},
      {"an entry without instance", "", "b", false, true, std::nullopt},
      {"another instance of a dead entry", "a", "b", true, true, std::nullopt},
      {"the check fails", "a", "a", false, false, Reason::check_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Io io;
    fanout::Fanout table;
    upstream::pool::RunnerPool pool(table);
    PairLink first(io, table, {}, 1 << 20, c.first);
    // The insertion opens the generation and returns it, so the reader can start only afterwards.
    // A reader started with another number would not count as the current one at its teardown.
    auto g1 = io.run(pool.insert_dial_in_guarded("d1", first.conn, [] { return true; }));
    ASSERT_TRUE(g1.has_value());
    std::move(first.reader).start(*g1);
    if (c.first_dead) {
      first.conn.close();
      ASSERT_TRUE(wait_until([&] { return !first.conn.alive(); }));
    }
    PairLink second(io, table, {}, 1 << 20, c.second);
    auto g2 = io.run(pool.insert_dial_in_guarded("d1", second.conn, [&] { return c.check; }));
    ASSERT_EQ(g2.has_value(), !c.refused.has_value());
    if (g2) {
      // Replacing an entry opens the next generation, which is how a late teardown of the first
      // link is told apart from one of the second.
      EXPECT_EQ(*g2, *g1 + 1);
      EXPECT_EQ(io.run(pool.get_or_dial("d1"))->inst(), c.second);
    } else {
      EXPECT_EQ(g2.error().reason, *c.refused);
      // A refused connection is handed back inside the error, so the caller still holds it and can
      // close it. The pool keeps the first entry, as the line below checks.
      EXPECT_EQ(g2.error().conn.inst(), c.second);
      EXPECT_EQ(io.run(pool.get_or_dial("d1"))->inst(), c.first);
    }
  }
}

// ---- client sessions --------------------------------------------------------------

namespace {

// An in-process client session of a runner in the pool.
struct Client {
  // The edge half of the pair goes to the session spawned on the runtime, and the near half stays
  // with the test. The session subscribes some time after this returns, so tests that count on
  // echoes wait for the subscriber count first.
  Client(Io& io, const upstream::pool::RunnerPool& pool, std::string runner, authz::SessionRole role) {
    auto [edge, near] = client_edge::make_in_process();
    end = std::move(near);
    edge_a::spawn_edge_a(io.ex(), pool, std::move(edge), std::move(runner), role);
  }
  // An ASSERT inside this function leaves only the function: the test is marked as failed but goes
  // on after the call.
  void send(Frame f) { ASSERT_EQ(end.up.try_send(std::move(f)), async::TrySend::sent); }
  // Takes what has newly arrived and returns the whole history, so the sizes that the wait
  // conditions compare can only grow.
  Down& poll() {
    take(end, down);
    return down;
  }
  InProcessClient end;
  Down down;
};

}  // namespace

TEST(ClientSession, RolesDecideWhatGoesUpAndRefusalsGoToTheirClientAlone) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  auto runner = python_double("echo");
  Io io;
  fanout::Fanout table;
  auto pool = echo_pool(io, *runner, table);
  Client ro(io, pool, "r2", authz::SessionRole::ReadOnly);
  Client rw(io, pool, "r2", authz::SessionRole::ReadWrite);
  // An echo goes to whoever is subscribed at that moment. Without this wait the slower client
  // could miss the first frames and its expected list would come out short.
  ASSERT_TRUE(wait_until([&] { return table.subscriber_count("r2") == 2; }));

  // What the echo sends back is what reached the runner.
  const std::string kill = R"({"op":"kill","id":7,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})";
  ro.send(control_frame(kill));
  ro.send(bytes(std::string("\x01") + std::string(24, 'x') + "typed"));
  ro.send(bytes("\x04{\"cols\":80}"));
  // All of these come from the client that may write, so they are dropped for their kind and not
  // for its role. The last entry and the Frame{} after it are both frames without even a kind
  // byte.
  for (const char* dropped : {"\x02{}", "\x06graphics", "\x10{\"op\":\"hello\"}", ""}) rw.send(bytes(dropped));
  rw.send(Frame{});
  ro.send(control_frame(R"({"op":"list","id":1})"));
  ASSERT_TRUE(wait_until([&] { return ro.poll().frames.size() == 2; }));
  // Sent only after the read-only client has seen its two frames, since the two sessions have no
  // common order. It also closes off the read-write client's dropped frames: had one gone up, its
  // echo would have come back before the marker's.
  rw.send(control_frame(R"({"op":"marker","id":2})"));
  ASSERT_TRUE(wait_until([&] { return ro.poll().frames.size() == 3 && rw.poll().frames.size() == 2; }));
  EXPECT_EQ(ro.poll().frames,
            (std::vector<std::string>{"\x03{\"op\":\"error\",\"id\":7,\"message\":\"view-only: operation not permitted\"}",
                                      "\x03{\"op\":\"list\",\"id\":1}", "\x03{\"op\":\"marker\",\"id\":2}"}));
  EXPECT_EQ(rw.poll().frames,
            (std::vector<std::string>{"\x03{\"op\":\"list\",\"id\":1}", "\x03{\"op\":\"marker\",\"id\":2}"}));
}

TEST(ClientSession, ACredentialReplyReachesOnlyTheSessionThatAskedOnce) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  auto runner = python_double("echo");
  Io io;
  fanout::Fanout table;
  auto pool = echo_pool(io, *runner, table);
  Client asker(io, pool, "r2", authz::SessionRole::ReadWrite);
  Client other(io, pool, "r2", authz::SessionRole::ReadWrite);
  ASSERT_TRUE(wait_until([&] { return table.subscriber_count("r2") == 2; }));
  const std::string credential = R"({"op":"bus_provider_credential","id":5,"credential":"s3cret"})";
  asker.send(control_frame(R"({"op":"bus_provider_add","id":5,"name":"p"})"));
  // The echo of the request shows that the asker's session has passed it on. Only then may the
  // other client send the reply, or the reply could overtake the request it belongs to.
  ASSERT_TRUE(wait_until([&] { return asker.poll().frames.size() == 1; }));
  other.send(control_frame(credential));  // the echo plays the runner's reply
  other.send(control_frame(credential));  // a second one: the id was used up
  other.send(control_frame(R"({"op":"marker","id":9})"));
  // The marker was sent last, so once both have it the earlier replies are settled. The asker ends
  // with request, credential and marker; the other has request and marker, and the second
  // credential reached neither.
  ASSERT_TRUE(wait_until([&] { return asker.poll().frames.size() == 3 && other.poll().frames.size() == 2; }));
  EXPECT_EQ(asker.poll().frames[1], text(control_frame(credential)));
  EXPECT_EQ(asker.poll().frames[2], "\x03{\"op\":\"marker\",\"id\":9}");
  EXPECT_EQ(other.poll().frames[1], "\x03{\"op\":\"marker\",\"id\":9}");
}

TEST(ClientSession, AClientThatStopsReadingIsCutOffWhileTheOtherGoesOn) {
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing (scripts/setup)");
  auto runner = python_double("echo");
  Io io;
  fanout::Fanout table;
  auto pool = echo_pool(io, *runner, table);
  Client stalled(io, pool, "r2", authz::SessionRole::ReadWrite);
  Client reading(io, pool, "r2", authz::SessionRole::ReadWrite);
  ASSERT_TRUE(wait_until([&] { return table.subscriber_count("r2") == 2; }));
  constexpr int kFrames = 700;
  // The reading client has at most kOnTheWay frames sent and not yet read:
  // its own queues (the subscription's and the edge's) then never fill,
  // however long this thread is kept from reading, while the stalled one's
  // fill after 2 x 256 frames whatever the timing.
  constexpr std::size_t kOnTheWay = 64;
  for (int i = 0; i < kFrames; ++i) {
    // For i = 64 at least one frame must have been read, for i = 699 at least 636. The poll in the
    // condition does the reading, so the wait makes its own progress.
    ASSERT_TRUE(wait_until([&] { return static_cast<std::size_t>(i) < reading.poll().frames.size() + kOnTheWay; }));
    Frame f = bytes("\x01" + std::to_string(i));
    ASSERT_TRUE(io.run(reading.end.up.send(std::move(f))));
    reading.poll();
  }
  ASSERT_TRUE(wait_until([&] { return reading.poll().frames.size() == kFrames; }));
  EXPECT_EQ(reading.poll().frames.back(), "\x01" + std::to_string(kFrames - 1));
  EXPECT_EQ(table.subscriber_count("r2"), 1u);
  // The first time the stalled client's queue is read at all. It still yields the frames queued
  // before the cut and then reports the end, so their number lies between one full queue and the
  // 700 sent.
  ASSERT_TRUE(wait_until([&] { return stalled.poll().ended; }));
  EXPECT_LT(stalled.down.frames.size(), static_cast<std::size_t>(kFrames));
  EXPECT_GE(stalled.down.frames.size(), 256u);
}

TEST(ClientSession, AnUnknownRunnerEndsTheSessionWithNoFrame) {
  Io io;
  fanout::Fanout table;
  upstream::pool::RunnerPool pool(table);
  Client c(io, pool, "nope", authz::SessionRole::ReadWrite);
  ASSERT_TRUE(wait_until([&] { return c.poll().ended; }));
  EXPECT_TRUE(c.down.frames.empty());
}

// ---- the real runner ----------------------------------------------------------------

namespace {

// Looked for beside the test's own executable, so the working directory the test is started from
// does not matter.
std::string serve_program() { return build_dir() + "/runner-e2e-serve"; }

// Waits for the Control reply of a session to `op` with this id.
bool reply_arrives(Client& c, std::string_view op, int id) {
  const std::string named = "\"op\":\"" + std::string(op) + "\"";
  const std::string numbered = "\"id\":" + std::to_string(id);
  return wait_until([&] {
    for (const auto& f : c.poll().frames) {
      if (f.size() < 2 || f[0] != '\x03' || f.find(named) == std::string::npos) continue;
      // The number must be followed by a comma or a closing brace, because a bare search for
      // "id":1 would also find "id":12. Both forms are needed since the id may be the last field
      // of the object.
      if (f.find(numbered + ",") != std::string::npos || f.find(numbered + "}") != std::string::npos) return true;
    }
    return false;
  }, 30s);
}

}  // namespace

TEST(RealRunner, ADialledRunnerAnswersDiesAndIsRedialledOnTheSamePort) {
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(serve_program()), "runner-e2e-serve is not built");
  ombrel_test::LogCapture log("info");
  ombrel_test::TempDir dir;
  auto runner = std::make_unique<Child>(std::vector<std::string>{serve_program(), "--dir", dir.path().string(), "--tcp", "127.0.0.1:0"});
  ASSERT_EQ(runner->ready().rfind("ws://127.0.0.1:", 0), 0u) << runner->ready();
  const std::string addr = runner->ready().substr(5);
  const std::string port = addr.substr(addr.rfind(':') + 1);
  Io io;
  fanout::Fanout table;
  auto pool = configured_pool(io, {{"r2", addr, "", ""}}, table);
  {
    Client ro(io, pool, "r2", authz::SessionRole::ReadOnly);
    ro.send(control_frame(R"({"op":"kill","id":7,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"));
    ro.send(control_frame(R"({"op":"list","id":1})"));
    EXPECT_TRUE(reply_arrives(ro, "sessions", 1));
    const auto& frames = ro.poll().frames;
    EXPECT_NE(std::find(frames.begin(), frames.end(),
                        "\x03{\"op\":\"error\",\"id\":7,\"message\":\"view-only: operation not permitted\"}"),
              frames.end());
  }
  auto first = io.run(pool.get_or_dial("r2"));
  ASSERT_TRUE(first.has_value());
  runner->stop();
  ASSERT_TRUE(wait_until([&] { return !first->alive(); }));
  EXPECT_FALSE(io.run(pool.get_or_dial("r2")).has_value());

  // The new child is started before the assignment destroys the old object. That works because
  // stop() has already ended the old process, so the port and the directory are no longer in its
  // use.
  runner = std::make_unique<Child>(std::vector<std::string>{serve_program(), "--dir", dir.path().string(), "--tcp", "127.0.0.1:" + port});
  ASSERT_FALSE(runner->ready().empty());
  Client again(io, pool, "r2", authz::SessionRole::ReadWrite);
  again.send(control_frame(R"({"op":"list","id":2})"));
  EXPECT_TRUE(reply_arrives(again, "sessions", 2));
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "upstream re-dial failed runner=\"r2\""));
  EXPECT_TRUE(has_line(lines, "upstream (re)dialed runner=\"r2\""));
}

TEST(RealRunner, TheInProcessLinkReachesTheRunnersConnectionAsOwner) {
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(serve_program()), "runner-e2e-serve is not built");
  ombrel_test::TempDir dir;
  Child runner({serve_program(), "--owner", "--dir", dir.path().string()});
  ASSERT_FALSE(runner.ready().empty());
  Io io;
  fanout::Fanout table;
  control::ControlBus bus;
  auto events = bus.subscribe();
  upstream::pool::RunnerPool pool(table);
  local::socket socket(io.strand());
  socket.connect(local::endpoint(runner.ready()));
  auto stream = io.run(upstream::dial::handshake_local(std::move(socket)));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto [conn, reader] = upstream::conn::run_tasks_deferred(std::move(*stream), "local", {"", "", "0.8.7"}, table,
                                                           {.codec = nullptr, .bus = bus, .idle = std::nullopt});
  auto entered = io.run(upstream::pool::enter_in_process(pool, conn, std::move(reader), bus));
  ASSERT_TRUE(entered.has_value());
  // Taken without waiting: the announcement must already be on the bus when enter_in_process
  // returns. The version in the event is the one given to run_tasks_deferred above.
  auto added = events.try_receive();
  ASSERT_TRUE(added && added->message);
  EXPECT_EQ(control::event_json(**added->message),
            R"({"ev":"runner_added","runner":{"id":"local","label":"local","provider_id":"","addr":"in-process","online":true,"kind":"dial_in","version":"0.8.7"}})");

  Client c(io, pool, "local", authz::SessionRole::ReadWrite);
  ASSERT_TRUE(wait_until([&] { return table.subscriber_count("local") == 1; }));
  c.send(control_frame(R"({"op":"list","id":1})"));
  EXPECT_TRUE(reply_arrives(c, "sessions", 1));
}

namespace {

// TCP_NODELAY of the established loopback socket that `ss` finds for the
// filter and owned by `pid`, read from that very socket (taken over with
// pidfd_getfd); none when there is no such socket or it cannot be taken.
std::optional<int> no_delay_of(pid_t pid, const std::string& filter) {
  std::string out;
  const std::string cmd = "ss -tnpH state established '( " + filter + " )'";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // The comma after the number keeps pid 12 from matching pid 123. What follows the key is the
  // descriptor's number in that process, and atoi stops at the first character that is no digit.
  const std::string key = "pid=" + std::to_string(pid) + ",fd=";
  const auto at = out.find(key);
  if (at == std::string::npos) return std::nullopt;
  const int fd = std::atoi(out.c_str() + at + key.size());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  // The descriptor received is a duplicate that refers to the same socket, so the option read
  // below is the one the other process set. It is closed again here, which leaves the owner's
  // descriptor open.
  const int mine = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  ::close(pidfd);
  if (mine < 0) return std::nullopt;
  int v = -1;
  socklen_t len = sizeof v;
  const int r = ::getsockopt(mine, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  ::close(mine);
  if (r != 0) return std::nullopt;
  return v;
}

}  // namespace

// Keys and their echoes cross the link in small frames: neither end holds
// one back for the other's acknowledgement.
TEST(RealRunner, BothEndsOfADialledLinkSendWithoutDelay) {
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(serve_program()), "runner-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(std::system("ss -V >/dev/null 2>&1") == 0, "ss (iproute2) is missing");
  ombrel_test::TempDir dir;
  Child runner({serve_program(), "--dir", dir.path().string(), "--tcp", "127.0.0.1:0"});
  ASSERT_EQ(runner.ready().rfind("ws://127.0.0.1:", 0), 0u) << runner.ready();
  const std::string addr = runner.ready().substr(5);
  const std::string port = addr.substr(addr.rfind(':') + 1);
  Io io;
  fanout::Fanout table;
  auto made = io.run(upstream::dial::dial("r2", table, addr, "", {}));
  ASSERT_TRUE(made.has_value()) << made.error();
  // The hub's dialled socket, and the runner's accepted one.
  const auto dialled = no_delay_of(::getpid(), "dport = :" + port);
  ASSERT_TRUE(dialled.has_value()) << "the hub's socket was not found or cannot be taken";
  // A value other than 0 means that Nagle's algorithm is off and small frames leave at once.
  // `made` has to stay in scope up to here, since it holds the link whose two sockets are
  // examined.
  EXPECT_NE(*dialled, 0);
  std::optional<int> accepted;
  // The runner's side is seen once its accept ran.
  ASSERT_TRUE(wait_until([&] { return (accepted = no_delay_of(runner.pid(), "sport = :" + port)).has_value(); }));
  EXPECT_NE(*accepted, 0);
}
