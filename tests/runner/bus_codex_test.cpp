// Delivery to Codex sessions through the stand-in `codex` program: the exact
// arguments, environment, folder and standard input of `codex queue`, what
// each way of failing reads as, the retries after the daemon's refusal, the
// time limit that leaves no process behind, and a send to a Codex session
// (delivered at once when it is up; queued while it comes up, then handed
// over by the tick's pass once the session is pinned to its thread), and
// what a pass's flush keeps back when a run fails.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_output.hpp"
#include "common/log_capture.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/pty/child_env.hpp"
#include "runner/session/start.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace async = ombrel_config_common::async;
using nlohmann::json;
using Result = std::expected<void, deliver::NotHanded>;

// Cuts the pause before a retry to 20 ms. A case that runs three times has two pauses, which at
// the default 1.5 s would cost 3 s. The other timings keep their defaults, the run's time limit
// among them.
BusTimings quick() {
  BusTimings t;
  t.codex_pause = std::chrono::milliseconds(20);
  return t;
}

// A bus on its own temporary folder, with a fake `codex` to run. Members are initialised in
// declaration order, so `tmp` has to stay first: `home`, `bin` and `work` are built from its path.
struct CodexStand {
  test::TempDir tmp;
  fs::path home = tmp.path() / "codex-home";
  fs::path bin = tmp.path() / "bin";
  fs::path work = tmp.path() / "work";
  // The same table is given to the bus, so a handle that a test puts in here is one the bus can
  // find.
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  async::BroadcastSender<std::string> signals = async::make_broadcast<std::string>(256);
  std::shared_ptr<Bus> bus;
  // How long a delivery may take before the test fails.
  std::chrono::seconds wait{30};

  explicit CodexStand(BusTimings timings = quick()) {
    fs::create_directories(home / "fake-codex");
    fs::create_directories(bin);
    fs::create_directories(work);
    // The fake is looked up beside the running test binary, so both have to be built into the same
    // folder. The link gives it the name `codex`.
    fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "fake_codex", bin / "codex");
    BusStart o;
    o.sessions = sessions;
    o.signals = signals;
    o.codex_home = home;
    o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
    o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(
        runner_settings::ConnectedSet{"claude", "codex"});
    o.timings = timings;
    bus = Bus::start(test::io().get_executor(), std::move(o));
  }

  // One line of the plan is used up by each run, and the last line goes on serving later runs: a
  // single refusing line makes all three tries fail. With no plan written, runs succeed. Write it
  // before the delivery it is meant for.
  void plan(const std::string& text) { test::write_file(home / "fake-codex/plan", text); }

  std::vector<json> calls() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code passed, a folder that does not exist yields an empty listing instead of
    // throwing. Tests that expect no run at all depend on that.
    for (const auto& e : fs::directory_iterator(home / "fake-codex/calls", ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    // Directory order is unspecified, so the records are sorted by path; tests then take index 0
    // as the first run and `back()` as the newest.
    std::sort(files.begin(), files.end());
    std::vector<json> out;
    for (const auto& f : files) out.push_back(json::parse(test::read_file(f)));
    return out;
  }

  // The defaults describe a session that passes the checks made before a run: a Codex session, not
  // coming up, pinned to thread T. Tests spoil one field at a time from here.
  SessionFacts facts(std::optional<std::string> thread = "T") const {
    SessionFacts f;
    f.program = (bin / "codex").string();
    f.cwd = work.string();
    f.thread = std::move(thread);
    f.codex = true;
    return f;
  }

  Result deliver(const SessionFacts& f, std::string text, deliver::CodexSender from, std::string id = "m-1") {
    // The lambda refers to the arguments instead of copying them. That holds because `run_async`
    // blocks until it has the result, so they outlive the delivery.
    return test::run_async<Result>([&]() { return bus->queue_to_codex(f, text, from, id); }, 1, wait);
  }
  Result from_user(const SessionFacts& f, std::string text, std::string id = "m-1") {
    return deliver(f, std::move(text), bus->codex_sender(Sender::host()), std::move(id));
  }
};

std::string failure(const Result& r) { return r ? std::string("ok") : r.error().message(); }

// Builds the expected line independently of the bus. The hint is itself a format string, filled
// with the address to answer and the message id, and its result then goes into the outer line.
std::string user_line(std::string_view id, std::string_view text) {
  return fmt::format("Ombrel Vask | from host (the user) | id {} | {} | message: {}", id,
                     fmt::format(fmt::runtime(deliver::kCodexAnswerHint), "host", id), text);
}

TEST(BusCodex, AMessageFromASessionRunsCodexQueueWithExactlyItsArguments) {
  CodexStand s;
  {
    // `r` holds the registry locked, so the braces end its life before the bus is asked for the
    // sender's description.
    auto r = s.bus->registry();
    model::Mailbox m;
    m.id = "mb-k3x9q2";
    m.name = "reviewer";
    m.kind = "claude";
    m.agent = "claude";
    r->mailboxes.push_back(m);
    // Two notes with the same message id, so that the check at the end can tell the newest from
    // the older one.
    for (int i = 0; i < 2; ++i) r->sent_log.push_back(model::SentNote{Sender::mailbox("mb-k3x9q2"), "m-0001", "mb-x", {}, 0, false});
  }
  const auto sender = s.bus->codex_sender(Sender::mailbox("mb-k3x9q2"));
  ASSERT_TRUE(s.deliver(s.facts(), "hello", sender, "m-0001"));

  const auto calls = s.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls[0]["argv"];
  ASSERT_EQ(argv.size(), 5u);
  std::smatch fence;
  const std::string message = argv[4];
  // The fence differs from one message to the next, so it is read out of the actual argument and
  // then put at both ends of the expected text.
  ASSERT_TRUE(std::regex_search(message, fence, std::regex(R"(--- (b-[0-9a-f]{32}) --- hello --- end )")));
  const std::string b = fence[1];
  const std::string want =
      "--message=Ombrel Vask | from mb-k3x9q2 (\"reviewer\", a claude session) | id m-0001 | " +
      std::string(deliver::kSessionPreamble) + " | " +
      fmt::format(fmt::runtime(deliver::kCodexAnswerHint), "mb-k3x9q2", "m-0001") + " | --- " + b +
      " --- hello --- end " + b + " ---";
  // Comparing the whole array also proves that nothing extra was passed. Sender, preamble, hint
  // and text share the one `--message=` argument.
  EXPECT_EQ(argv, json({"codex", "queue", "--thread", "T", want}));
  EXPECT_EQ(calls[0]["stdin_eof"], true);
  // The child reports its resolved folder, which would differ from `work` if the temporary path
  // went through a symbolic link.
  EXPECT_EQ(calls[0]["cwd"], fs::canonical(s.work).string());
  const auto& env = calls[0]["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "CODEX_HOME=" + s.home.string()), env.end());
  // Its own process group.
  EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]);
  // Only the newest sent note of the message counts as delivered.
  auto r = s.bus->registry();
  EXPECT_FALSE(r->sent_log[0].delivered);
  EXPECT_TRUE(r->sent_log[1].delivered);
}

TEST(BusCodex, TextsGoIntoOneArgumentOnOneLine) {
  CodexStand s;
  // `--help` stays plain text because it is joined to `--message=` and so cannot be read as an
  // option. Each CR and each LF becomes one space, so the CR LF after `a` gives two. Shell
  // characters arrive unchanged, as no shell expands them.
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"--help", "--help"},
      {"a\r\nb\nc\rd", "a  b c d"},
      {"-", "-"},
      {"$(touch /tmp/x) `id`; rm -rf *", "$(touch /tmp/x) `id`; rm -rf *"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.from_user(s.facts(), c.text)) << c.text;
    // The stand is shared by the cases, so its records pile up and only the newest belongs to this
    // text.
    const auto last = s.calls().back();
    EXPECT_EQ(last["argv"].size(), 5u);
    EXPECT_EQ(last["argv"][4], "--message=" + user_line("m-1", c.shown)) << c.text;
  }
  // A line from the bus: no answer hint.
  ASSERT_TRUE(s.deliver(s.facts(), "receipt", {Sender::Kind::Host, "bus", std::nullopt}, "m-2"));
  EXPECT_EQ(s.calls().back()["argv"][4], "--message=Ombrel Vask | from bus | id m-2 | message: receipt");
}

TEST(BusCodex, TheChildSeesNoneOfTheRunnersOwnVariables) {
  CodexStand s;
  // Set in the test process itself, since that is the environment a child would inherit if the bus
  // did not filter it.
  for (const auto name : pty::kRemovedVars) ::setenv(std::string(name).c_str(), "secret", 1);
  const auto done = s.from_user(s.facts(), "hi");
  // Removed before the first assertion, because a failed ASSERT leaves the test and the values
  // would stay for the tests after it.
  for (const auto name : pty::kRemovedVars) ::unsetenv(std::string(name).c_str());
  ASSERT_TRUE(done);
  // Pins the size of the list: adding or removing a variable means changing this number as well.
  EXPECT_EQ(pty::kRemovedVars.size(), 24u);
  const auto calls = s.calls();
  for (const auto& entry : calls[0]["env"]) {
    const std::string e = entry;
    // Only the name is compared, the part before the first `=`, so a variable passed on with
    // another value would be caught too.
    const std::string name = e.substr(0, e.find('='));
    EXPECT_EQ(std::find(pty::kRemovedVars.begin(), pty::kRemovedVars.end(), name), pty::kRemovedVars.end()) << e;
  }
}

TEST(BusCodex, HowEachRunEnds) {
  const std::string daemon = std::string(deliver::kDaemonRefusal);
  const std::string long_line(300, 'e');
  // A run is repeated only if it exits non-zero and its stderr contains the daemon's refusal, even
  // behind a prefix like `x: `, and there are at most three runs. Exit 0 is a success whatever
  // stderr says. The error shows the first non-blank line, trimmed and cut to 200 characters, with
  // an invalid byte replaced by U+FFFD. A flood larger than a pipe's buffer or a surviving
  // grandchild must not stall the delivery.
  struct Case {
    std::string plan;
    std::string result;
    std::size_t runs;
  } cases[] = {
      {"exit=1 stderr=" + daemon + "\nexit=1 stderr=x: " + daemon + "\nexit=0\n", "ok", 3},
      {"exit=1 stderr=" + daemon + "\n", "codex queue failed: " + daemon, 3},
      {"exit=2 stderr=\\n   \\r\\n    first real line  \\nsecond\n", "codex queue failed: first real line", 1},
      {"exit=1\n", "codex queue failed: no output", 1},
      {"exit=1 stderr=" + long_line + "\n", "codex queue failed: " + long_line.substr(0, 200), 1},
      {"exit=1 stderr=bad \\xff byte\n", "codex queue failed: bad \xef\xbf\xbd byte", 1},
      {"signal=KILL\n", "codex queue failed: no output", 1},
      {"flood=300000 exit=3\n", "codex queue failed: " + std::string(200, 'x'), 1},
      {"grandchild=1 exit=0\n", "ok", 1},
      {"grandchild=1 exit=4 stderr=gone\n", "codex queue failed: gone", 1},
      {"exit=0 stderr=" + daemon + "\n", "ok", 1},
  };
  for (const auto& c : cases) {
    // A new stand for each case, so its plan starts at the first line and the count covers this
    // case alone.
    CodexStand s;
    s.plan(c.plan);
    EXPECT_EQ(failure(s.from_user(s.facts(), "hi")), c.result) << c.plan;
    EXPECT_EQ(s.calls().size(), c.runs) << c.plan;
  }
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// this is true only once the process has also been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A run of a `codex` that hangs, holding a grandchild, under `limit`: the
// run fails at the limit and neither process is left, not even as a zombie.
// How long the run took.
std::chrono::steady_clock::duration expect_a_hung_run_ended(std::chrono::milliseconds limit) {
  // Orphans come to this process, so it can see that none is left a zombie.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The setting belongs to the whole process, so it is undone on each way out, the early return
  // included. Being declared before the stand, this is destroyed after it.
  struct NoSubreaper {
    ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  BusTimings t = quick();
  t.codex_limit = limit;
  CodexStand s(t);
  // The test's own patience has to exceed the limit being tested, or the test would give up first:
  // a 2,000 ms limit gives 62 s.
  s.wait = std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(60);
  s.plan("grandchild=1 sleep_ms=600000\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(s.from_user(s.facts(), "hi")), "codex queue did not finish in time");
  const auto took = std::chrono::steady_clock::now() - start;
  const auto calls = s.calls();
  EXPECT_EQ(calls.size(), 1u);
  // An EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value,
  // so this guards the `calls[0]` below.
  if (calls.size() != 1u) return took;
  const pid_t child = calls[0]["pid"];
  // The fake records its grandchild's pid in a file named after its own pid.
  const pid_t grandchild = std::stoi(test::read_file(s.home / ("fake-codex/grandchild-" + std::to_string(child))));
  // Gone, and not waiting as a zombie to be reaped by this process (other
  // tests of this process may have children of their own).
  for (const pid_t pid : {child, grandchild}) {
    // Has to come before `waitpid`, which would itself collect a zombie and so hide it from this
    // check.
    EXPECT_TRUE(gone(pid)) << pid;
    errno = 0;
    // -1 with ECHILD means this process has no such child. 0 would mean a child still running, and
    // the pid itself a zombie collected just now.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << pid;
  }
  return took;
}

TEST(BusCodex, ARunPastItsLimitIsKilledWithEverythingItStarted) {
  expect_a_hung_run_ended(std::chrono::milliseconds(2'000));
}

// Waits out the real limit: labelled slow.
TEST(BusCodexSlow, ARunPastTheDefaultThirtySecondsIsKilledWithEverythingItStarted) {
  const auto limit = BusTimings{}.codex_limit;
  // The lower bound shows that the run was not cut off early.
  EXPECT_GE(expect_a_hung_run_ended(limit), limit);
}

TEST(BusCodex, WhatIsCheckedBeforeAnythingRuns) {
  CodexStand s;
  // Starts from good facts on each call and applies one change, so the message that comes back is
  // due to that change.
  auto with = [&](auto change) {
    auto f = s.facts();
    change(f);
    return failure(s.from_user(f, "hi"));
  };
  EXPECT_EQ(with([](SessionFacts& f) { f.codex = false; }), "a claude session gets its mail over its link");
  // Both faults are present here, and the missing thread is the one reported.
  EXPECT_EQ(with([](SessionFacts& f) {
              f.thread.reset();
              f.coming_up = true;
            }),
            std::string(deliver::kNoThreadYet));
  EXPECT_EQ(with([](SessionFacts& f) { f.coming_up = true; }), "the session is still coming up");
  // An empty thread counts as no thread.
  EXPECT_EQ(with([](SessionFacts& f) { f.thread = ""; }),
            "codex has not recorded this session yet (send a first prompt in the terminal)");
  EXPECT_EQ(with([](SessionFacts& f) { f.program = "codex-not-here-4711"; }), "`codex-not-here-4711` is not on PATH");
  // The length of 3 is needed: without it the string would end at the NUL and hold only `a`.
  EXPECT_EQ(failure(s.from_user(s.facts(), std::string("a\0b", 3))), "cannot run codex: an argument holds a NUL byte");
  // The program exists here; the error is about the folder the child should start in.
  EXPECT_EQ(with([&](SessionFacts& f) { f.cwd = (s.tmp.path() / "deleted").string(); }),
            "cannot run codex: No such file or directory");
  // A batch file is never run through a shell.
  test::write_file(s.bin / "codex.cmd", "@ECHO off\r\necho hi\r\n", true);
  EXPECT_EQ(with([&](SessionFacts& f) { f.program = (s.bin / "codex.cmd").string(); }),
            "cannot run codex: Exec format error");
  // None of the refusals above reached the fake, not even those that begin with `cannot run
  // codex`.
  EXPECT_TRUE(s.calls().empty());
}

TEST(BusCodex, ATextTooLongForABatchLaunchIsRefusedWithTheCharactersToCut) {
  CodexStand s;
  const fs::path cmd = s.bin / "codex.cmd";
  test::write_file(cmd, "@ECHO off\r\n", true);
  auto f = s.facts();
  f.program = cmd.string();
  // `n` counts the text alone, while the line that has to fit also carries the sender, the id and
  // the hint.
  for (const std::size_t n : {8'000u, 9'000u, 20'000u}) {
    const std::string text(n, 'y');
    const auto r = s.from_user(f, text);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, deliver::NotHanded::Kind::TooLong) << r.error().message();
    const std::string line = user_line("m-1", text);
    const auto launch = launcher::resolve_launch(cmd.string());
    const std::size_t chars = deliver::utf8_chars(line);
    // Proves that `over` is exact: with that many characters cut from the whole line it fits, and
    // with one fewer cut it does not.
    EXPECT_TRUE(deliver::prefix_fits(launch, "T", line, chars - r.error().over));
    EXPECT_FALSE(deliver::prefix_fits(launch, "T", line, chars - r.error().over + 1));
    EXPECT_EQ(r.error().message(),
              fmt::format("too long for a codex session on Windows: shorten it by at least {} characters",
                          r.error().over));
  }
  EXPECT_TRUE(s.calls().empty());
}

// A real Codex session table: sessions running /bin/sleep whose recorded
// program is the stand-in.
asio::awaitable<SessionId> start_codex(CodexStand& s, std::optional<std::string> thread, bool coming_up,
                                       std::optional<fs::path> program = std::nullopt) {
  session::SessionLaunch launch;
  // A real process is needed for a handle that can be quit later, and `sleep` simply stays alive.
  launch.program = "/bin/sleep";
  launch.args = {"600"};
  launch.agent = "codex";
  const SessionId id = SessionId::v4();
  auto started = co_await session::spawn_session_under(id, launch, session::new_changes(), session::new_events(),
                                                       session::StartOptions{}, test::pool());
  EXPECT_TRUE(started.has_value());
  session::SessionHandle h = std::move(*started);
  h.session_type = "codex";
  h.conversation = std::move(thread);
  // Replaced after the spawn, so the live process remains `sleep` while a delivery runs the fake,
  // or `program` when one is given.
  h.launch.program = program.value_or(s.bin / "codex").string();
  h.cwd = s.work.string();
  h.cells->starting.store(coming_up);
  auto lock = co_await s.sessions->mutex.lock();
  // The handle goes into the table only once its fields are set, so the bus cannot see it half
  // filled.
  s.sessions->map.insert_or_assign(id, std::move(h));
  co_return id;
}

TEST(BusCodex, ASendIsDeliveredWhenTheSessionIsUpAndAfterItIsPinned) {
  CodexStand s;
  test::run_async<int>([&]() -> asio::awaitable<int> {
    const SessionId up = co_await start_codex(s, "T", false);
    const SessionId coming = co_await start_codex(s, std::nullopt, true);
    // Run before the ids are asked for, since it is what gives the new sessions their mailboxes.
    // Both sends below use the facts taken here.
    const LiveFacts facts = co_await s.bus->reconcile();
    const auto to_up = s.bus->mailbox_id(up);
    const auto to_coming = s.bus->mailbox_id(coming);
    EXPECT_TRUE(to_up && to_coming);

    auto answer = co_await s.bus->send(Sender::host(), std::nullopt, *to_up, "hello", facts, std::nullopt, 0, false,
                                       ombrel_proto::BusLevel::norm);
    const auto* delivered = std::get_if<ombrel_connector::bus::Answer::Delivered>(&answer.value);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(s.calls().size(), 1u);

    answer = co_await s.bus->send(Sender::host(), std::nullopt, *to_coming, "later", facts, std::nullopt, 0, false,
                                  ombrel_proto::BusLevel::norm);
    const auto* queued = std::get_if<ombrel_connector::bus::Answer::Queued>(&answer.value);
    EXPECT_TRUE(queued && queued->coming_up);
    const std::string msg = queued ? queued->msg_id : "";
    co_await s.bus->pass();
    EXPECT_EQ(s.calls().size(), 1u);  // not pinned yet: it waits

    {
      // The lock is given back at the closing brace, before the pass starts.
      auto lock = co_await s.sessions->mutex.lock();
      auto& h = s.sessions->map.at(coming);
      h.conversation = "T2";
      h.cells->starting.store(false);
    }
    co_await s.bus->pass();
    const auto calls = s.calls();
    EXPECT_EQ(calls.size(), 2u);
    if (calls.size() == 2) {
      // T2 was set after `facts` was taken, so the pass must have read the thread from the session
      // table.
      EXPECT_EQ(calls[1]["argv"][3], "T2");
      // The message keeps the id that its sender was given when it was queued.
      EXPECT_EQ(calls[1]["argv"][4], "--message=" + user_line(msg, "later"));
    }
    auto r = s.bus->registry();
    // The user's log holds both messages, the one delivered at once and the one queued, and both
    // must end as delivered.
    for (const auto& entry : r->host) {
      EXPECT_TRUE(std::holds_alternative<ombrel_proto::BusMessageStatus::Delivered>(entry.status.value))
          << entry.msg_id;
    }
    EXPECT_EQ(r->host.size(), 2u);
    // Unlocked by hand so that the registry is not held across the waits below.
    r.unlock();
    std::vector<session::SessionHandle> all;
    {
      auto lock = co_await s.sessions->mutex.lock();
      for (auto& [id, h] : s.sessions->map) all.push_back(h);
    }
    for (auto& h : all) co_await h.quit();
    co_return 0;
  });
}

// Waits, in small steps, until the condition holds (the test's own time
// limit ends a wait that never ends).
template <class F>
asio::awaitable<void> codex_until(F done) {
  while (!done()) {
    // Waiting on a timer suspends this coroutine without blocking its thread, so the bus's work on
    // the same executor can go on.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> quit_all(CodexStand& s) {
  std::vector<session::SessionHandle> all;
  {
    auto lock = co_await s.sessions->mutex.lock();
    // Handles are copied under the lock and quit after it is released, so the table is not locked
    // while the processes end.
    for (auto& [id, h] : s.sessions->map) all.push_back(h);
  }
  for (auto& h : all) co_await h.quit();
}

model::Queued queued(std::string id, Sender from, std::uint64_t at) {
  model::Queued q;
  // Has to come before the id is moved from, or the text would lose it.
  q.text = "text of " + id;
  q.id = std::move(id);
  q.from = std::move(from);
  q.at = at;
  return q;
}

std::size_t logged(const std::vector<std::string>& lines, std::string_view message) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(message) != std::string::npos;
  }));
}

// The flush of a pass hands a Codex mailbox its held lines, then its
// messages, and stops at the first item `codex queue` does not take: that
// item and every one after it go back, in order.
TEST(BusCodex, AFlushStoppedAtTheFirstHeldLineKeepsEverythingInOrder) {
  ombrel_test::LogCapture logs("debug");
  CodexStand s;
  // `busy` is not the daemon's refusal, so it is not retried: one failed item means exactly one
  // run.
  s.plan("exit=1 stderr=busy\n");
  test::run_async<int>([&]() -> asio::awaitable<int> {
    const SessionId to = co_await start_codex(s, "T", false);
    co_await s.bus->reconcile();
    const std::string mb = s.bus->mailbox_id(to).value_or("");
    EXPECT_FALSE(mb.empty());
    const std::vector<model::Line> lines = {{"m-l1", "first line", {}}, {"m-l2", "second line", {}}};
    std::vector<model::Queued> queue;
    for (const char* id : {"m-1", "m-2", "m-3"}) queue.push_back(queued(id, Sender::mailbox("mb-other1"), s.bus->now()));
    {
      auto r = s.bus->registry();
      // Put straight into the registry, so the pass finds both held lines and messages without any
      // send having tried to deliver them.
      r->lines[mb] = lines;
      r->queues[mb] = queue;
    }
    co_await s.bus->pass();

    const auto calls = s.calls();
    EXPECT_EQ(calls.size(), 1u);
    if (!calls.empty()) {
      EXPECT_NE(calls[0]["argv"][4].get<std::string>().find("first line"), std::string::npos);
    }
    {
      auto r = s.bus->registry();
      EXPECT_EQ(r->lines[mb], lines);
      EXPECT_EQ(r->queues[mb], queue);
      // What the pass had taken in hand must be put back, with no entry left behind for the
      // mailbox.
      EXPECT_FALSE(r->in_hand.contains(mb));
    }
    co_await quit_all(s);
    co_return 0;
  });
  EXPECT_EQ(logged(logs.lines(), "bus: a held line not taken yet, kept"), 1u);
  // The two log texts do not contain one another, so a held line is not counted as a message here.
  EXPECT_EQ(logged(logs.lines(), "bus: not taken yet, kept"), 0u);
}

TEST(BusCodex, AFlushStoppedAtTheSecondOfThreeMessagesDeliversTheFirstAndKeepsTheRest) {
  ombrel_test::LogCapture logs("debug");
  CodexStand s;
  // The second line also serves later runs, so a third message, if tried, would fail too and show
  // up as a third call.
  s.plan("exit=0\nexit=1 stderr=busy\n");
  // The sender's own `codex`: a script that writes each text it is given to
  // a file, apart from the recipient's runs of the stand-in.
  const fs::path told = s.tmp.path() / "told";
  const fs::path sender_bin = s.tmp.path() / "sender-bin";
  fs::create_directories(sender_bin);
  // The arguments are `queue`, `--thread`, the thread and the message, which makes the message
  // `$4`. Writing elsewhere keeps the receipt out of `calls()` and from using up a line of the
  // plan.
  test::write_file(sender_bin / "codex", "#!/bin/sh\nprintf '%s\\n' \"$4\" >> '" + told.string() + "'\n", true);
  test::run_async<int>([&]() -> asio::awaitable<int> {
    const SessionId from = co_await start_codex(s, "S", false, sender_bin / "codex");
    const SessionId to = co_await start_codex(s, "T", false);
    co_await s.bus->reconcile();
    const std::string mb_from = s.bus->mailbox_id(from).value_or("");
    const std::string mb = s.bus->mailbox_id(to).value_or("");
    EXPECT_FALSE(mb_from.empty() || mb.empty());
    {
      auto r = s.bus->registry();
      for (const char* id : {"m-1", "m-2", "m-3"}) r->queues[mb].push_back(queued(id, Sender::mailbox(mb_from), s.bus->now()));
    }
    co_await s.bus->pass();

    const auto calls = s.calls();
    // m-1 is taken and m-2 is tried and refused; m-3 is not tried.
    EXPECT_EQ(calls.size(), 2u);
    for (std::size_t i = 0; i < calls.size(); ++i)
      EXPECT_NE(calls[i]["argv"][4].get<std::string>().find(fmt::format("| id m-{} |", i + 1)), std::string::npos);
    {
      auto r = s.bus->registry();
      std::vector<std::string> kept;
      for (const auto& q : r->queues[mb]) kept.push_back(q.id);
      EXPECT_EQ(kept, (std::vector<std::string>{"m-2", "m-3"}));
      EXPECT_FALSE(r->in_hand.contains(mb));
    }
    // The first message's sender hears it arrived.
    const std::string receipt = "delivered: your message m-1 to " + mb;
    auto heard = [&] {
      std::error_code ec;
      return fs::exists(told, ec) && test::read_file(told).find(receipt) != std::string::npos;
    };
    // The receipt may arrive after the pass has returned, so it is waited for.
    co_await codex_until(heard);
    EXPECT_TRUE(heard());
    EXPECT_EQ(test::read_file(told).find("m-2"), std::string::npos);
    co_await quit_all(s);
    co_return 0;
  });
  EXPECT_EQ(logged(logs.lines(), "bus: queued message delivered"), 1u);
  // One entry for the whole stop: m-3 goes back without a line of its own.
  EXPECT_EQ(logged(logs.lines(), "bus: not taken yet, kept"), 1u);
}

TEST(BusCodex, ARunWaitsThirtySecondsAndPausesOneAndAHalfBeforeARetry) {
  // Checks the plain defaults, since the other tests mostly run on the timings from `quick()`.
  const BusTimings t;
  EXPECT_EQ(t.codex_limit, std::chrono::milliseconds(30'000));
  EXPECT_EQ(t.codex_pause, std::chrono::milliseconds(1'500));
}

TEST(BusCodex, TheRealCodexCliNamesTheQueueFlags) {
  // `|| true` makes a missing program give empty output, which leads to the skip.
  const std::string found = test::command_output("command -v codex 2>/dev/null || true");
  if (found.empty()) GTEST_SKIP() << "the Codex CLI (npm @openai/codex) is not installed";
  const std::string help = test::command_output("codex queue --help 2>&1 || true");
  // Skips only if the help names neither word. Help that mentions `queue` without `--thread` goes
  // on and fails below, which is how a renamed flag would be noticed.
  if (help.find("--thread") == std::string::npos && help.find("queue") == std::string::npos)
    GTEST_SKIP() << "the installed Codex CLI has no queue command";
  EXPECT_NE(help.find("--thread"), std::string::npos) << help;
  EXPECT_NE(help.find("--message"), std::string::npos) << help;
}

}  // namespace
}  // namespace ombrel_runner::bus
