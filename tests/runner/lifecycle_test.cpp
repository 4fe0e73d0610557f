// The runner's lifecycle: the sessions snapshot and open-sessions.json, the
// settings watcher, ending sessions at quit, and a restart that offers the
// agent sessions of the last run again. Real files under a temporary state
// root, real sessions in pseudo-terminals, real runners on a socket (in
// process and the runner-e2e-serve program), the log read back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/state/state.hpp"
#include "runner/state/end_sessions.hpp"
#include "runner/state/quit.hpp"
#include "runner/state/snapshot.hpp"
#include "runner/state/watcher.hpp"
#include "runner/ws/ws_link.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"
#include "ws_client.hpp"

// Drives the runner's saving, reloading, quitting and restoring at three depths: single functions
// called on hand-made handles, a whole runner inside the test process, and the runner as a child
// process stopped by a signal. Home points the environment at a temporary folder, so it has to
// exist before a runner is built. Requests go over a socket through WsClient, and the results are
// read from open-sessions.json, from copied session handles and from captured log lines. A restart
// is tested by starting a second runner on the same folder once the first has quit. Subscriptions
// and file watches are set up before the action they observe, or they would miss it.
extern char** environ;

namespace ombrel_runner::state {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using ombrel_test::LogCapture;
using ombrel_test::ScopedEnv;
using session::SessionHandle;
using test::TempDir;
using Lines = std::vector<std::string>;

// The start of the one log line that reports how a quit ended its sessions. The counters follow it
// on the same line, so tests find the line by this text and then check the counters apart, leaving
// out the ones that depend on time.
constexpr std::string_view kReport = " INFO ombrel_runner::state: reap_sessions: asked every session to stop, then killed "
                                     "what was left ";

// The folders of one runner: its state root, a home with a quiet shell
// profile and the agents' homes, all under one temporary folder.
struct Home {
  // Declared first because the members below build their paths from it; being destroyed last, the
  // folder outlives the environment settings that name it.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path claude = tmp / "claude";
  // root() adds ".ombrel" to this same folder. The two have to agree, or the tests would look in a
  // different place from the one the runner writes to.
  ScopedEnv ombrel_home{"OMBREL_HOME", (tmp / "state").string()};
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", claude.string()};
  ScopedEnv codex_env{"CODEX_HOME", (tmp / "codex").string()};
  ScopedEnv shell{"SHELL", "/bin/sh"};
  // An interactive POSIX shell runs the file that ENV names, which would bring the machine's own
  // set-up into the sessions under test.
  ScopedEnv env{"ENV", std::nullopt};

  Home() {
    fs::create_directories(home);
    fs::create_directories(claude / "projects");
    fs::create_directories(root());
    // A login shell reads this file, so its prompt is the same on any machine.
    test::write_file(home / ".profile", "PS1='$ '\nexport PS1\n");
  }
  fs::path root() const { return tmp / "state" / ".ombrel"; }
  fs::path file() const { return root() / "open-sessions.json"; }
  // A Claude Code transcript of this conversation.
  void transcript(const std::string& prior) const {
    // The folder is named after the sessions' working folder "/w" with the slash turned into a
    // dash, so a transcript counts just for sessions recorded with that folder. The file can stay
    // empty: its presence is what the snapshot goes by.
    fs::create_directories(claude / "projects" / "-w");
    test::write_file(claude / "projects" / "-w" / (prior + ".jsonl"), "");
  }
};

Lines matching(LogCapture& log, std::string_view part) {
  Lines out;
  for (auto& l : log.lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// --- the sessions snapshot ---------------------------------------------------

// Handles without a task or a process: what the snapshot reads of them.
struct Live {
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  // There is no task to own these ends, so they are kept here. Dropping them would close the
  // handles' channels and make each session look like one whose task is gone.
  std::vector<session::TaskEnds> ends;

  // Makes a handle with a fresh id, fills in what a record is built from and stores it under that
  // id. The reference returned is to the handle inside the map, so a test that changes it changes
  // what the snapshot will read.
  SessionHandle& add(std::string type, std::optional<std::string> prior, std::optional<std::string> cwd,
                     std::vector<std::pair<std::string, std::string>> params = {}) {
    auto [h, e] = session::new_handle(ombrel_config_common::Uuid::v7(),
                                      std::make_shared<Doorbell>(test::io().get_executor()), session::Activity::Running);
    h.session_type = std::move(type);
    h.conversation = std::move(prior);
    h.cwd = std::move(cwd);
    h.params = std::move(params);
    // The title becomes the record's name. A session without a conversation gets "title of -".
    e.title.send("title of " + h.conversation.value_or("-"));
    ends.push_back(std::move(e));
    return sessions->map.emplace(h.session_id, h).first->second;
  }
};

// A record from an earlier run. Its id is new each time, so it can match a live session just by
// type and prior, never by id. The name stays unset, which tells it apart from a live session's
// record.
restore::PersistedSession saved(std::string type, std::string prior) {
  restore::PersistedSession p;
  p.session_id = ombrel_config_common::Uuid::v7();
  p.session_type = std::move(type);
  p.prior = std::move(prior);
  p.cwd = "/w";
  return p;
}

// Reduces records to sorted "type:prior" strings, so comparisons do not depend on the order in
// which the snapshot lists live and saved sessions.
std::vector<std::string> priors(const std::vector<restore::PersistedSession>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.session_type + ":" + p.prior);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LifecycleSnapshot, WhichSessionsAndRecordsAreWritten) {
  struct Case {
    std::string name;
    bool transcripts_listed;  // false: Claude Code's projects folder cannot be listed
    std::vector<std::string> written;
    std::vector<std::string> restorable_after;
  };
  // With a readable folder, c-none and r-gone drop out because no transcript backs them. With an
  // unreadable one a missing transcript proves nothing, so both stay. The tool and codex entries
  // are the same in both cases, as the transcript test applies to claude alone. The plain shell
  // and x-nowhere are written in neither.
  const Case cases[] = {
      {"listed", true,
       {"claude:c-has", "claude:r-has", "codex:x-live", "shell:p-params", "tool:r-other"},
       {"claude:r-has", "codex:x-live", "tool:r-other"}},
      {"not listed", false,
       {"claude:c-has", "claude:c-none", "claude:r-gone", "claude:r-has", "codex:x-live", "shell:p-params",
        "tool:r-other"},
       {"claude:r-gone", "claude:r-has", "codex:x-live", "tool:r-other"}},
  };
  for (const auto& c : cases) {
    Home h;
    h.transcript("c-has");
    h.transcript("r-has");
    if (!c.transcripts_listed) {
      // A regular file under the folder's name makes listing fail for root as well, which taking
      // away read permission would not.
      fs::remove_all(h.claude / "projects");
      test::write_file(h.claude / "projects", "not a folder");
    }
    Live live;
    live.add("shell", std::nullopt, "/w");                             // nothing to resume
    live.add("codex", "x-nowhere", std::nullopt);                      // no folder, no parameters
    live.add("shell", "p-params", std::nullopt, {{"host", "example"}});  // parameters count as a folder
    live.add("claude", "c-none", "/w");                                // no transcript yet
    live.add("claude", "c-has", "/w");
    live.add("codex", "x-live", "/w");
    RestorableList restorable;
    restorable.entries = {saved("claude", "r-gone"), saved("claude", "r-has"), saved("tool", "r-other"),
                          saved("codex", "x-live")};
    // snapshot_list does two things at once: it returns the records to write, and it removes from
    // `restorable` the entries that can no longer be resumed. Both results are checked. x-live
    // stays in `restorable` although the live session's record is the one written.
    const auto list = test::run_async<std::vector<restore::PersistedSession>>(
        [&]() -> asio::awaitable<std::vector<restore::PersistedSession>> {
          co_return co_await snapshot_list(h.claude, *live.sessions, restorable);
        });
    EXPECT_EQ(priors(list), c.written) << c.name;
    EXPECT_EQ(priors(restorable.entries), c.restorable_after) << c.name;
    // The persisted record of a conversation that runs again is written
    // once, as the live session's record.
    const auto live_codex = std::count_if(list.begin(), list.end(), [&](const auto& p) { return p.prior == "x-live"; });
    EXPECT_EQ(live_codex, 1) << c.name;
    for (const auto& p : list) {
      // Both the live session and the saved entry could supply this record. Just the live one has
      // a title, so the name shows which was used.
      if (p.prior == "x-live") {
        EXPECT_EQ(p.name, "title of x-live") << c.name;
      }
    }
  }
}

// Sets each field to a value of its own, so a field copied from the wrong place shows up. The 99
// passed to persisted() is the time of writing and comes back as last_ts.
TEST(LifecycleSnapshot, ALiveSessionsRecordHasEveryField) {
  Live live;
  auto& s = live.add("claude", "conv", "/w", {{"a", "b"}});
  s.agent = "claude";
  s.launch = {"0.8.7", "/usr/bin/claude", {"--resume", "conv"}, "0123456789abcdef", false};
  s.set_compact_at(true, 70);
  // The switch has more than two states: 1 is saved as true, while the 2 set at the end of this
  // test leaves the field out of the record.
  s.set_mail(1);
  {
    // kept_alert lives in the cells that copies of a handle share, so it is written under its
    // mutex. The pair {1234, true} is saved as alert_since 1234 and alert_quiet true.
    std::lock_guard lock(s.cells->kept_alert_mutex);
    s.cells->kept_alert = {1234, true};
  }
  const auto p = persisted(s, 99);
  EXPECT_EQ(p.session_id, s.session_id);
  EXPECT_EQ(p.agent, std::optional<std::string>("claude"));
  EXPECT_EQ(p.cwd, "/w");
  EXPECT_EQ(p.prior, "conv");
  EXPECT_EQ(p.name, "title of conv");
  EXPECT_EQ(p.params, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  EXPECT_EQ(p.compact_at, std::optional<std::uint8_t>(70));
  EXPECT_EQ(p.mail, std::optional<bool>(true));
  EXPECT_EQ(p.last_ts, 99);
  EXPECT_EQ(p.alert_since, 1234);
  EXPECT_TRUE(p.alert_quiet);
  EXPECT_EQ(p.launch.args, (std::vector<std::string>{"--resume", "conv"}));
  EXPECT_EQ(p.launch.env_fingerprint, "0123456789abcdef");
  // No switch of its own: no "mail" in the file.
  s.set_mail(2);
  EXPECT_FALSE(persisted(s, 99).mail);
}

// Counts the renames onto open-sessions.json in `root`.
class Renames {
 public:
  // The watch is on the folder, because a rename puts a new file under the name and a watch on the
  // old file would not follow it. The folder must exist by now, and renames made before this point
  // are not counted. Non-blocking, so that count() returns once the queue is empty.
  explicit Renames(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, root.c_str(), IN_MOVED_TO);
  }
  ~Renames() { ::close(fd_); }
  // Takes in the events queued so far and returns the total since construction, so calling it
  // twice does not count a rename twice.
  int count() {
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // The name is present just when len is above zero. It is padded with null bytes, so the
        // view is made from the pointer and stops at the first of them; using len as its length
        // would make the comparison fail.
        if (e->len > 0 && std::string_view(e->name) == "open-sessions.json") ++count_;
        // Events vary in size: a fixed head, then len bytes of name and padding. Stepping by the
        // head alone would land inside the name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// Owns the sender it is given. When the loop is done and the coroutine's frame goes, the sender
// goes with it, and that closes the channel for the receiver.
asio::awaitable<void> send_burst(Changes tx, int n, std::chrono::milliseconds apart) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < n; ++i) {
    tx.send(static_cast<std::uint64_t>(i));
    t.expires_after(apart);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(LifecycleSnapshot, ABurstOfNoticesGivesOneWriteAndLaggingIsNotTheEnd) {
  struct Case {
    std::string name;
    int notices;
    std::chrono::milliseconds apart;
  };
  const Case cases[] = {
      {"ten within 100 ms", 10, 10ms},
      {"more than the channel holds, before the first look", 70, 0ms},
  };
  for (const auto& c : cases) {
    Home h;
    Renames renames(h.root());
    Live live;
    auto restorable = std::make_shared<RestorableList>();
    restorable->entries = {saved("tool", "kept")};
    auto changes = session::new_changes();
    // Subscribed before the first notice, so that a burst sent ahead of the snapshot task waits in
    // the channel.
    auto rx = changes.subscribe();
    test::run_async<bool>([&]() -> asio::awaitable<bool> {
      const auto ex = co_await asio::this_coro::executor;
      // The sender sends its burst, then goes: the closed channel ends the
      // task after the pass that the burst asked for. Without a pause the
      // whole burst is sent before the task first looks, which then finds
      // that it fell behind.
      if (c.apart.count() == 0) {
        // Moved into this block so that it is destroyed at the block's end. The channel is then
        // already closed when the task starts, and still the pending notices must lead to a write.
        auto tx = std::move(changes);
        for (int i = 0; i < c.notices; ++i) tx.send(static_cast<std::uint64_t>(i));
      }
      if (c.apart.count() > 0) asio::co_spawn(ex, send_burst(std::move(changes), c.notices, c.apart), asio::detached);
      // Returns once the channel is closed, so by the next check the writing is over and the
      // renames can be counted without a wait.
      co_await sessions_snapshot(h.claude, std::move(rx), live.sessions, restorable);
      co_return true;
    });
    EXPECT_EQ(renames.count(), 1) << c.name;
    EXPECT_EQ(priors(restore::load_from(h.file())), std::vector<std::string>{"tool:kept"}) << c.name;
  }
}

// --- the settings watcher ----------------------------------------------------

RunnerState built_state(StartHooks hooks = {}) {
  // With no hooks given, no watcher task runs beside the test. The test calls look_at_settings
  // itself and so decides when each look happens.
  return test::run_async<RunnerState>([&]() -> asio::awaitable<RunnerState> {
    co_return co_await RunnerState::build(cli::Resolved::for_ardu(), {}, hooks);
  });
}

TEST(LifecycleWatcher, ReloadsNewVersionsAndRepairsAndLogsCorruptionOnce) {
  LogCapture log("info");
  Home h;
  auto state = built_state();
  auto notices = state.settings->changed.subscribe();
  const fs::path file = h.root() / "runner-settings.json";
  struct Step {
    std::optional<std::string> text;
    SettingsLook look;
    std::uint64_t version;
    bool intact;
  };
  // The steps share one state, so each result rests on the ones before. Corrupt text keeps version
  // 5 and turns `intact` off; the 6 in the text with trailing characters is not taken over.
  // Version 5 then counts as a reload because the state was not intact, whereas the same version
  // in the third step, with an intact state, changes nothing.
  const Step steps[] = {
      {std::nullopt, SettingsLook::Unchanged, 0, true},
      {R"({"version": 5})", SettingsLook::Reloaded, 5, true},
      {R"({"version": 5})", SettingsLook::Unchanged, 5, true},
      {"{", SettingsLook::BecameCorrupt, 5, false},
      {R"({"version": 6} x)", SettingsLook::StillCorrupt, 5, false},
      {R"({"version": 5})", SettingsLook::Reloaded, 5, true},  // the repair, same version
      {R"({"version": 9})", SettingsLook::Reloaded, 9, true},
  };
  int n = 0;
  for (const auto& s : steps) {
    // The first step writes no file at all: a missing file is intact, at version 0.
    if (s.text) test::write_file(file, *s.text);
    const auto look = test::run_async<SettingsLook>([&]() -> asio::awaitable<SettingsLook> {
      co_return co_await look_at_settings(state);
    });
    EXPECT_EQ(look, s.look) << n;
    EXPECT_EQ(state.settings->version.load(), s.version) << n;
    EXPECT_EQ(state.settings->intact.load(), s.intact) << n;
    ++n;
  }
  // One notice of 0 per reload.
  std::vector<std::uint64_t> got;
  while (auto r = notices.try_receive()) got.push_back(r->message.value_or(99));
  // These are the second, sixth and seventh steps. An entry that carries no message would appear
  // as 99 and fail the comparison.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 0, 0}));
  const Lines reloaded = matching(log, "runner-settings.json changed out-of-band");
  EXPECT_EQ(reloaded, (Lines{
                          " INFO ombrel_runner::state: runner-settings.json changed out-of-band — reloaded + "
                          "notified clients version=5",
                          " INFO ombrel_runner::state: runner-settings.json changed out-of-band — reloaded + "
                          "notified clients version=5",
                          " INFO ombrel_runner::state: runner-settings.json changed out-of-band — reloaded + "
                          "notified clients version=9",
                      }));
}

// --- a runner on a socket, with its lifecycle tasks ----------------------------

class LifeRunner {
 public:
  LifeRunner(cli::Resolved config, fs::path socket) : io_(new asio::io_context), socket_(std::move(socket)) {
    // Kept for the whole process: session threads may post to it later.
    static auto* contexts = new std::vector<asio::io_context*>;
    contexts->push_back(io_);
    // Must be in place before the threads start, or run() would find nothing to do and return at
    // once.
    work_.emplace(io_->get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([io = io_] { io->run(); });
    StartHooks hooks;
    add_lifecycle_hooks(hooks, io_->get_executor());
    // Blocks the test's thread until the state is built, which works because the two threads above
    // are already running the context. The hooks have to be filled in by now, since build() takes
    // them.
    state_ = asio::co_spawn(*io_, RunnerState::build(std::move(config), {}, std::move(hooks)), asio::use_future).get();
    // Binding fails when a file already has the socket's name.
    fs::remove(socket_);
    acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(
        *io_, asio::local::stream_protocol::endpoint(socket_.string()));
    // The accept loop works on acceptor_ and state_, both members of this object. The destructor
    // therefore stops the context and joins the threads before either is destroyed.
    asio::co_spawn(*io_, ws::conn::serve_local(*acceptor_, state_, ws::conn::ClientKind::local), asio::detached);
  }
  ~LifeRunner() {
    std::promise<void> closed;
    asio::post(*io_, [&] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value();
    });
    // The posted handler refers to `closed`, a local variable, and would not be sure to run after
    // stop(), so it has to finish first.
    closed.get_future().wait();
    // The lifecycle tasks never end on their own.
    io_->stop();
    for (auto& t : threads_) t.join();
  }
  RunnerState& state() { return state_; }
  const fs::path& socket() const { return socket_; }
  // Runs a coroutine on the runner's threads and blocks until it ends, passing on what it throws.
  // `body` is a parameter, so the captures of a lambda coroutine stay alive until get() returns.
  // Call it from the test's thread, as it would hold up a runner thread.
  void run(std::function<asio::awaitable<void>()> body) { asio::co_spawn(*io_, body(), asio::use_future).get(); }
  void quit() {
    run([this]() -> asio::awaitable<void> { co_await quit_runner(state_); });
  }

 private:
  asio::io_context* io_;
  fs::path socket_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  RunnerState state_;
};

// A session type that runs `script` in sh. With own_history the command line carries the session's
// id and there is a second one for resuming, which makes the type one that is asked to end rather
// than stopped.
config::SessionTypeDef type(std::string id, std::string script, bool own_history) {
  config::SessionTypeDef t;
  t.id = std::move(id);
  t.program = "/bin/sh";
  // The last "sh" is the script's $0, so an id added behind it arrives as $1.
  t.args = {"-c", script, "sh"};
  if (own_history) {
    t.args.push_back("{session_id}");
    t.resume_args = std::vector<std::string>{"-c", script, "sh", "{prior_session_id}"};
  }
  return t;
}

// Adds to the standard configuration instead of replacing it, so the "shell" type stays available
// beside the test's own.
cli::Resolved config_with(std::vector<config::SessionTypeDef> types) {
  cli::Resolved r = cli::Resolved::for_ardu();
  for (auto& t : types) r.session_types.push_back(std::move(t));
  return r;
}

// `id` numbers the request on this connection. A refusal marks the test as failed but does not end
// it, and the result is then an empty id.
std::string spawn(test::WsClient& c, std::uint64_t id, const std::string& type, const fs::path& cwd) {
  const json r = c.ask({{"op", "spawn"}, {"id", id}, {"session_type", type}, {"cwd", cwd.string()}});
  EXPECT_EQ(r.value("op", ""), "spawned") << r.dump();
  return r.value("session_id", "");
}

// Polls until each handle's session has ended or the limit passes. Copied handles serve here
// because `ended` is in the cells they share with the runner's own. An empty list counts as ended
// at once.
bool all_ended(const std::vector<SessionHandle>& handles, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::all_of(handles.begin(), handles.end(), [](auto& h) { return h.cells->ended.load(); })) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Copies the handles under the sessions mutex, on a runner thread. Take them before a quit, so
// that the sessions can still be looked at afterwards whatever became of the map.
std::vector<SessionHandle> handles_of(LifeRunner& r) {
  std::vector<SessionHandle> out;
  r.run([&]() -> asio::awaitable<void> {
    auto lock = co_await r.state().sessions->mutex.lock();
    for (const auto& [id, h] : r.state().sessions->map) out.push_back(h);
  });
  return out;
}

// The text Python's json.dumps(indent=2, ensure_ascii=False) makes of it;
// none without python3.
std::optional<std::string> python_pretty(const fs::path& file) {
  if (!fs::exists("/usr/bin/python3")) return std::nullopt;
  const std::string cmd = "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                          "encoding=\"utf-8\")), indent=2, ensure_ascii=False))' '" +
                          file.string() + "'";
  // Reads to the end of the output before closing the pipe. A script that fails gives an empty
  // text rather than none, so the comparison with the file then fails too.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(LifecycleRestart, AgentSessionsOfTheLastRunAreOfferedAgain) {
  LogCapture log("info");
  Home h;
  const auto agent = type("agent", "exec sleep 100", true);
  std::string sid, shell;
  {
    LifeRunner r(config_with({agent}), h.tmp / "a.sock");
    test::WsClient c(r.socket());
    sid = spawn(c, 1, "agent", h.home);
    shell = spawn(c, 2, "shell", h.home);  // offered too, under its spawn's key
    const auto handles = handles_of(r);
    r.quit();
    EXPECT_TRUE(r.state().stop_gate.stopping());
    EXPECT_TRUE(all_ended(handles));
    // A stopped gate lets no new session start, so nothing can begin after the quit has taken its
    // list of sessions.
    EXPECT_FALSE(r.state().stop_gate.begin_start());
  }
  const std::string text = test::read_file(h.file());
  const auto records = restore::parse_file(text);
  ASSERT_TRUE(records) << text;
  ASSERT_EQ(records->size(), 2u) << text;
  const auto saved_agent = std::ranges::find_if(*records, [](const auto& r) { return r.session_type == "agent"; });
  ASSERT_NE(saved_agent, records->end()) << text;
  EXPECT_EQ(saved_agent->session_id.to_string(), sid);
  EXPECT_EQ(saved_agent->cwd, h.home.string());
  EXPECT_EQ(saved_agent->launch.runner_version, "0.8.7");
  // Compares the file byte for byte with Python's own layout, so indentation, escaping and the
  // missing final newline count as well. Skipped where Python is not installed.
  if (auto python = python_pretty(h.file())) {
    EXPECT_EQ(*python, text);
  }
  {
    LifeRunner r(config_with({agent}), h.tmp / "b.sock");
    test::WsClient c(r.socket());
    const json listed = c.ask({{"op", "list_restorable"}, {"id", 3}});
    ASSERT_EQ(listed.value("op", ""), "restorable") << listed.dump();
    ASSERT_EQ(listed["sessions"].size(), 2u) << listed.dump();
    std::map<std::string, std::string> types;
    for (const auto& e : listed["sessions"]) types[e["session_id"]] = e["session_type"];
    EXPECT_EQ(types, (std::map<std::string, std::string>{{sid, "agent"}, {shell, "shell"}}));
    r.quit();
  }
  // The first quit: the agent was asked to end and ended; the shell was stopped.
  const Lines reports = matching(log, kReport);
  ASSERT_EQ(reports.size(), 1u);  // the second runner had no sessions
  // Asked is true because the agent keeps its own history. The length of the grace depends on how
  // long the sessions have run, so its number is not checked here.
  EXPECT_THAT(reports[0], testing::HasSubstr("count=2 asked=true grace_ms="));
  EXPECT_THAT(reports[0], testing::HasSubstr(" killed=0 still_there=0 signalled=0"));
}

TEST(LifecycleQuit, TiersGraceAndWhatIsKilled) {
  LogCapture log("info");
  Home h;
  // An agent that ignores the end request, one that ignores a stop but
  // not an end, and a login shell.
  LifeRunner r(config_with({type("stubborn", "trap '' TERM; exec sleep 100", true),
                            type("hupless", "trap '' HUP; exec sleep 100", false)}),
               h.tmp / "q.sock");
  test::WsClient c(r.socket());
  spawn(c, 1, "stubborn", h.home);
  spawn(c, 2, "hupless", h.home);
  spawn(c, 3, "shell", h.home);
  std::this_thread::sleep_for(300ms);  // the shells set their traps
  // These are copies: the changed start times and type reach the end_sessions call below, not the
  // handles in the runner's map.
  auto handles = handles_of(r);
  for (auto& handle : handles) {
    // Started long ago: the shortest grace.
    handle.started_at_ms = 1;
    // A type no longer configured counts as keeping its own history, so it
    // is asked to end (TERM) rather than stopped (HUP).
    if (handle.session_type == "hupless") handle.session_type = "gone";
  }
  r.run([&]() -> asio::awaitable<void> {
    {
      // Closes the gate under the sessions mutex and lets the mutex go at the end of the block, so
      // it is not held through the seconds of grace that follow.
      auto lock = co_await r.state().sessions->mutex.lock();
      r.state().stop_gate.stop();
    }
    // Called directly instead of through quit(), which would take the runner's own handles and not
    // the changed ones.
    co_await r.state().end_sessions(handles);
  });
  EXPECT_TRUE(all_ended(handles));
  const Lines reports = matching(log, kReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], testing::HasSubstr("count=3 asked=true grace_ms=2000 waited_ms="));
  // Only the stubborn agent outlived its grace.
  EXPECT_THAT(reports[0], testing::HasSubstr(" killed=1 "));
}

TEST(LifecycleQuit, NoSessionsNoReportAndStartsAreWaitedFor) {
  LogCapture log("info");
  Home h;
  LifeRunner r(cli::Resolved::for_ardu(), h.tmp / "n.sock");
  auto starting = r.state().stop_gate.begin_start();  // a start that never finishes
  r.quit();
  EXPECT_TRUE(r.state().stop_gate.stopping());
  // The file is written even when there is nothing to save, which clears the records of an earlier
  // run.
  EXPECT_EQ(test::read_file(h.file()), "{\n  \"sessions\": []\n}");
  EXPECT_TRUE(matching(log, kReport).empty());
  EXPECT_EQ(matching(log, "reap_sessions: sessions still starting when the wait for them ran out"),
            (Lines{" WARN ombrel_runner::state: reap_sessions: sessions still starting when the wait for them ran out "
                   "left=1"}));
}

// A program in a process group of its own, reaped by a thread.
struct Group {
  pid_t pid = ::fork();
  int status = 0;
  std::atomic<bool> reaped{false};
  std::thread reaper;
  Group() {
    // The fork happens in the initializer of `pid`, so both processes reach this point and the
    // child, with 0, stays in this block. Parent and child both set the group: whichever comes
    // first, it exists before either goes on. _exit keeps a failed exec from running the test
    // program's exit handlers.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execlp("sleep", "sleep", "100", nullptr);
      ::_exit(127);
    }
    // Catches a failed fork, and keeps 1 and below out of the later kill(-pid), where -1 would
    // mean every process that may be signalled.
    if (pid < 2) throw std::runtime_error("fork failed");
    ::setpgid(pid, pid);
    // Reaps the child as soon as it dies, since an unreaped one still counts as a member of its
    // group. `status` is a plain int written by this thread, so read it after joining.
    reaper = std::thread([this] {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped.store(true);
    });
  }
  ~Group() {
    // Once the child is reaped its number may belong to another process, so no signal is sent
    // then.
    if (!reaped.load()) ::kill(-pid, SIGKILL);
    reaper.join();
  }
};

TEST(LifecycleJoin, SessionsThatCannotBeToldAreKilledByGroup) {
  Group group;
  // A session whose task is gone: its command queue is closed.
  auto make = [](std::optional<std::uint32_t> pid, bool ended) {
    // `ends` is destroyed when this function returns, and that is what closes the handle's command
    // queue.
    auto [h, ends] = session::new_handle(ombrel_config_common::Uuid::v7(),
                                         std::make_shared<Doorbell>(test::io().get_executor()),
                                         session::Activity::Running);
    h.pid = pid;
    h.cells->ended.store(ended);
    return h;
  };
  const std::vector<SessionHandle> sessions = {
      make(static_cast<std::uint32_t>(group.pid), false),  // killed
      make(std::nullopt, false),                          // no group: neither counted nor signalled
      make(static_cast<std::uint32_t>(group.pid), true),  // already ended
  };
  // The third handle names the same live group but is marked as ended, so it is not counted: of
  // the three, one is selected.
  const auto selected = test::run_async<std::size_t>(
      [&]() -> asio::awaitable<std::size_t> { co_return co_await join_session_commands(sessions); });
  EXPECT_EQ(selected, 1u);
  // Waits for the death itself, after which `status` can be read. If no signal had come, the sleep
  // would end by itself after 100 seconds and the check below would fail.
  group.reaper.join();
  // The destructor joins `reaper`, and joining a thread that was already joined throws, so an
  // empty one takes its place.
  group.reaper = std::thread([] {});
  EXPECT_TRUE(WIFSIGNALED(group.status) && WTERMSIG(group.status) == SIGKILL);
}

// --- the settings watcher and the quit in runner-e2e-serve ---------------------

TEST(LifecycleWatcher, AHandEditIsReloadedAndAnnounced) {
  LogCapture log("info");
  Home h;
  LifeRunner r(cli::Resolved::for_ardu(), h.tmp / "w.sock");
  auto notices = r.state().settings->changed.subscribe();
  test::write_file(h.root() / "runner-settings.json", R"({"version": 12})");
  std::optional<std::uint64_t> notice;
  r.run([&]() -> asio::awaitable<void> {
    // The receive and the timer run against each other, and the first to finish cancels the other.
    // Index 0 means a notice came; after ten seconds without one `notice` stays empty and the
    // check fails instead of hanging.
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto received = notices.receive();
    auto waited = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto got = co_await (std::move(received) || std::move(waited));
    if (got.index() == 0) notice = std::get<0>(got).message;
  });
  EXPECT_EQ(notice, std::optional<std::uint64_t>(0));
  EXPECT_EQ(r.state().settings->version.load(), 12u);
  r.quit();
  // Checked after the quit, so a watcher that reported the same edit again on a later look would
  // be noticed.
  EXPECT_EQ(matching(log, "changed out-of-band").size(), 1u);
}

// runner-e2e-serve on the folder `dir`, its standard error in `dir`/stderr.
struct Harness {
  // 0 means there is no process to signal or wait for: none was started, or it has been reaped.
  // When starting fails, `socket` stays empty, which is what the tests check.
  pid_t pid = 0;
  std::string socket;

  explicit Harness(const fs::path& dir) {
    // The program is looked for beside the running test's own executable, so the working folder
    // does not matter.
    const fs::path exe_path = fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Opened for appending, so a second run on the same folder adds to the first run's log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = exe_path.string(), dir_flag = "--dir", folder = dir.string();
    char* argv[] = {exe.data(), dir_flag.data(), folder.data(), nullptr};
    // On failure the value left in `pid` is unspecified, so it is set back to 0; otherwise the
    // destructor could signal an unrelated process.
    if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    // Reads one byte at a time up to the first newline, because the end of the output comes only
    // when the program exits. The parent's write end is closed before this, so a program that dies
    // early ends the loop instead of leaving it waiting.
    for (char ch; pid != 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n';) line += ch;
    ::close(out[0]);
    // "ready " is six characters long, and the rest of the line is the socket's path.
    if (line.starts_with("ready ")) socket = line.substr(6);
  }
  // SIGTERM, then its exit status; -1 when it did not exit normally.
  int stop() {
    if (pid == 0) return -1;
    ::kill(pid, SIGTERM);
    return reap();
  }
  // After stop() the pid is 0 and nothing happens here. This path is for a test that leaves early,
  // so that no runner survives it.
  ~Harness() {
    if (pid == 0) return;
    ::kill(pid, SIGKILL);
    reap();
  }

 private:
  int reap() {
    int status = 0;
    // The pid is cleared before the wait, so a second stop() gives -1 and the destructor sends no
    // signal to a number that was already reaped. An exit with 0 gives 0; death by a signal gives
    // -1.
    const pid_t child = ::waitpid(std::exchange(pid, 0), &status, 0);
    if (child <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

bool harness_built() {
  return fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve");
}

TEST(LifecycleHarness, SigtermEndsThreeShellsAndReports) {
  OMBREL_REQUIRE_REFERENCE(harness_built(), "runner-e2e-serve is not built");
  TempDir t;
  Harness harness(t.path());
  ASSERT_FALSE(harness.socket.empty());
  {
    test::WsClient c(harness.socket);
    for (std::uint64_t i = 1; i <= 3; ++i) spawn(c, i, "shell", t / "home");
  }
  EXPECT_EQ(harness.stop(), 0);
  // The sessions were saved before they ended: a shell under the key its
  // spawn gave it, so that it can be started again in its folder.
  const json saved = json::parse(test::read_file(t / "state/.ombrel/open-sessions.json"));
  ASSERT_EQ(saved["sessions"].size(), 3u) << saved.dump();
  std::set<std::string> keys;
  for (const auto& s : saved["sessions"]) {
    EXPECT_EQ(s["session_type"], "shell");
    // The record holds the resolved path, which differs from `t` when the temporary folder is
    // reached through a symbolic link.
    EXPECT_EQ(s["cwd"], fs::canonical(t / "home").string());
    keys.insert(s["prior"].get<std::string>());
  }
  // Three different keys, none of them empty: sessions that shared a key could not be told apart
  // when they are offered again.
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_FALSE(keys.contains(""));
  const std::string err = test::read_file(t / "stderr");
  // Shells keep no history of their own, so none is asked to end and there is no grace, unlike the
  // quit with an agent session.
  EXPECT_THAT(err, testing::HasSubstr("reap_sessions: asked every session to stop, then killed what was left "
                                      "count=3 asked=false grace_ms=0 waited_ms="));
  EXPECT_THAT(err, testing::HasSubstr(" killed=0 still_there=0 signalled=0"));
}

// A shell and an ssh session have no history of their own; their spawn's key
// is what saves them, offers them after a restart and starts them again.
TEST(LifecycleHarness, ShellAndSshSessionsAreOfferedAfterARestart) {
  OMBREL_REQUIRE_REFERENCE(harness_built(), "runner-e2e-serve is not built");
  TempDir t;
  const fs::path work = t / "work";
  fs::create_directories(work);
  std::string shell_id, ssh_id;
  {
    Harness harness(t.path());
    ASSERT_FALSE(harness.socket.empty());
    test::WsClient c(harness.socket);
    shell_id = spawn(c, 1, "shell", work);
    // No folder is given: the parameters are what the ssh session is saved and started again with.
    const json r = c.ask({{"op", "spawn_with_params"},
                        {"id", 2},
                        {"session_type", "ssh"},
                        {"params", json::array({json::array({"host", "127.0.0.1"}), json::array({"port", "1"})})}});
    ASSERT_EQ(r.value("op", ""), "spawned") << r.dump();
    ssh_id = r["session_id"];
    ASSERT_EQ(harness.stop(), 0);
  }
  const json saved = json::parse(test::read_file(t / "state/.ombrel/open-sessions.json"));
  ASSERT_EQ(saved["sessions"].size(), 2u) << saved.dump();

  // Starts on the same folder after the first program has exited, so the file it left is all this
  // one knows of the sessions.
  Harness again(t.path());
  ASSERT_FALSE(again.socket.empty());
  test::WsClient c(again.socket);
  const json offered = c.ask({{"op", "list_restorable"}, {"id", 3}});
  ASSERT_EQ(offered.value("op", ""), "restorable") << offered.dump();
  std::map<std::string, json> by_id;
  for (const auto& s : offered["sessions"]) by_id[s["session_id"].get<std::string>()] = s;
  ASSERT_EQ(by_id.size(), 2u) << offered.dump();
  ASSERT_TRUE(by_id.contains(shell_id) && by_id.contains(ssh_id)) << offered.dump();
  EXPECT_EQ(by_id[shell_id]["session_type"], "shell");
  EXPECT_EQ(by_id[shell_id]["cwd"], fs::canonical(work).string());
  EXPECT_EQ(by_id[ssh_id]["session_type"], "ssh");

  // The shell starts again in its folder.
  const json restored = c.ask({{"op", "restore_session"}, {"id", 4}, {"session_id", shell_id}});
  ASSERT_EQ(restored.value("op", ""), "spawned") << restored.dump();
  // Takes the id from the answer instead of assuming that the restored session kept its saved one.
  const std::string sid = restored["session_id"];
  const json attached = c.ask({{"op", "attach"},
                             {"id", 5},
                             {"session_id", sid},
                             {"label", "t"},
                             {"kind", "cli"},
                             {"access", "rw"}});
  ASSERT_EQ(attached.value("op", ""), "attached") << attached.dump();
  const auto uuid = *ombrel_config_common::Uuid::parse(sid);
  // The carriage return is what the Enter key sends. The terminal echoes the command as typed,
  // with $(pwd) in it, so the text searched for can come only from the shell having run it.
  ASSERT_TRUE(c.send(test::stdin_frame(uuid, "echo \"in:$(pwd)\"\r")));
  const std::string want = "in:" + fs::canonical(work).string();
  std::string output;
  const auto shown = c.until([&](const test::Received& m) {
    // The first 25 bytes are the frame's head: one for its kind, 16 for the session id and 8 more.
    // Output is gathered across frames because the path may be split between two of them.
    if (test::is_stdout(m)) output += m.bytes.substr(25);
    return output.find(want) != std::string::npos;
  });
  EXPECT_TRUE(shown) << output;
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace ombrel_runner::state
