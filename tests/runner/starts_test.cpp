// Session starts that continue or copy a conversation, end to end through a
// client link: resume and its refusals, restart, the in-place resume, fork,
// the restore requests, spawn with parameters and the take-over switch.
// The agents are shell scripts on a temporary search path that log their
// arguments and folder; outside agents are real `sleep` processes named in
// instance records written by hand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "claude_state/instances.hpp"
#include "common/temp_env.hpp"
#include "runner/launch/resume_guard.hpp"
#include "runner/transfer/root.hpp"
#include "runner/ws/requests/restore.hpp"
#include "runner/ws/requests/resume_check.hpp"
#include "runner/ws/requests/start_requests.hpp"
#include "support.hpp"
#include "ws_client.hpp"

// Sends JSON requests over a client socket to a runner living in the test process and checks the
// outcome in up to three places: the reply, the log the fake agents write, and the runner's own
// state, read on its loop. Tests that start agents build Agents first, then the runner from its
// config, then the client, so these go away in the opposite order and the scripts outlive the
// runner. A reply can arrive before the script has run, hence the waits on the log. The
// environment declared here is handed to the processes that Child starts.
extern char** environ;

namespace ombrel_runner::ws::conn {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A child running `program args...`; killed and reaped at the end.
class Child {
 public:
  // argv is taken by value because posix_spawn wants writable char pointers into strings that stay
  // alive during the call. The program must be given as a path, since posix_spawn does not search
  // PATH.
  explicit Child(std::vector<std::string> argv, int fd_in = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A fixed number in the child, so a test can look for the descriptor under /proc as fd/3.
    if (fd_in >= 0) posix_spawn_file_actions_adddup2(&fa, fd_in, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// Fake agents on a search path of their own.
struct Agents {
  // Declared first: bin, log and work are built from it, and as members are destroyed in reverse
  // order, path_env goes before the folder does.
  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path log = dir / "log";
  fs::path work = dir / "work";

  Agents() {
    fs::create_directories(bin);
    fs::create_directories(work);
    // Each start appends two lines, its arguments joined by spaces and its folder. A start without
    // arguments leaves argv and one trailing space, which RestartOfAProcessThatNeverEnds waits
    // for.
    const std::string record = "echo \"argv $*\" >> '" + log.string() + "'\necho \"cwd $(pwd)\" >> '" +
                               log.string() + "'\n";
    // exec puts sleep in place of the shell under the same pid, so a signal to the session's
    // process reaches it directly and no shell stays behind.
    test::write_file(bin / "agent", "#!/bin/sh\n" + record + "exec sleep 600\n", true);
    // The trap is set before anything is logged, so once a line shows up the signals are already
    // ignored. There is no exec here: the shell itself keeps looping, and the sleeps it starts
    // inherit the ignored signals.
    test::write_file(bin / "stubborn", "#!/bin/sh\ntrap '' TERM HUP\n" + record + "while :; do sleep 1; done\n", true);
    const char* path = std::getenv("PATH");
    // The old path stays behind the new folder because the scripts call sleep by name.
    path_env.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // The fake programs first on the search path while the test runs.
  std::optional<ombrel_test::ScopedEnv> path_env;

  // A runner with the fake types: "fake" keeps its own history (session-id,
  // resume and fork arguments), "stubborn" ignores the stop signals and
  // keeps none, "hosted" takes a host parameter.
  cli::Resolved config() const {
    cli::Resolved r = cli::Resolved::for_ardu();
    config::SessionTypeDef fake;
    fake.id = "fake";
    fake.program = (bin / "agent").string();
    fake.args = {"--session-id", "{session_id}"};
    fake.resume_args = std::vector<std::string>{"--resume", "{prior_session_id}"};
    fake.fork_args = std::vector<std::string>{"--session-id", "{session_id}", "--fork-session", "--resume",
                                              "{prior_session_id}"};
    r.session_types.push_back(fake);
    config::SessionTypeDef stubborn;
    // No resume or fork arguments are set, which is why a fork of this type is refused further
    // down.
    stubborn.id = "stubborn";
    stubborn.program = (bin / "stubborn").string();
    r.session_types.push_back(stubborn);
    config::SessionTypeDef hosted;
    hosted.id = "hosted";
    hosted.program = (bin / "agent").string();
    hosted.params = {config::ParamSpec{"host", true, config::ParamKind::Host}};
    r.session_types.push_back(hosted);
    return r;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool logged(const std::string& line) const {
    const auto l = lines();
    // Whole lines are compared, so an expected line does not match a longer one that begins the
    // same way.
    return std::ranges::find(l, line) != l.end();
  }
  // Waits until the line is in the log.
  bool wait_logged(const std::string& line) const {
    for (int i = 0; i < 500; ++i) {
      if (logged(line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Starting an agent takes its time under the sanitizers.
json ask(test::WsClient& c, const json& req) { return c.ask(req, 15000ms); }

// The map is read on the runner's loop with its lock held. The handle comes back as a copy, so a
// test can still read the conversation of a session that has left the map; an id not in the map
// gives nullopt. The id must be well formed, as the parsed value is used directly.
std::optional<session::SessionHandle> handle_of(test::TestRunner& runner, const std::string& id) {
  std::optional<session::SessionHandle> out;
  const auto sid = *ombrel_config_common::Uuid::parse(id);
  runner.run([&]() -> asio::awaitable<void> {
    auto lock = co_await runner.state().sessions->mutex.lock();
    auto it = runner.state().sessions->map.find(sid);
    if (it != runner.state().sessions->map.end()) out = it->second;
  });
  return out;
}

void write_record(const fs::path& claude_home, std::uint32_t pid, const std::string& session, const std::string& name,
                  const std::string& proc_start, const std::string& domain) {
  fs::create_directories(claude_home / "sessions");
  json r = {{"pid", pid}, {"sessionId", session}, {"cwd", "/w"}, {"name", name}, {"status", "idle"},
            {"procStart", proc_start}, {"pidDomain", domain}, {"startedAt", 1}, {"updatedAt", 2}};
  test::write_file(claude_home / "sessions" / (std::to_string(pid) + ".json"), r.dump());
}

// Taken from the guard itself, so these checks follow its wording; the refusals about outside
// agents are spelled out in the next test.
std::string owned_text() {
  return resume_guard::message(resume_guard::ResumeBlock::owned());
}

TEST(Starts, ResumeRefusalsAndResume) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient c(runner.socket());
  const std::string cwd = agents.work.string();

  const json spawned = ask(c, {{"op", "spawn"}, {"id", 1}, {"session_type", "fake"}, {"cwd", cwd}});
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();
  const auto h = handle_of(runner, spawned["session_id"]);
  ASSERT_TRUE(h && h->conversation);
  const std::string conversation = *h->conversation;
  EXPECT_EQ(conversation.size(), 36u);
  // In the 8-4-4-4-12 form the version digit sits at index 8+1+4+1 = 14; a 7 there means a
  // time-ordered UUID.
  EXPECT_EQ(conversation[14], '7');
  EXPECT_TRUE(agents.wait_logged("argv --session-id " + conversation));

  // Held by a session of this runner.
  json r = ask(c, {{"op", "resume"}, {"id", 2}, {"session_type", "fake"}, {"prior_session_id", conversation},
                      {"cwd", cwd}});
  EXPECT_EQ(r["message"], owned_text());

  // Held by live agents outside, named by hand-written records: with the
  // real start token, and with a start time in another form.
  Child outside({"/bin/sleep", "60"}), iso({"/bin/sleep", "60"}), reused({"/bin/sleep", "60"});
  const auto home = runner.state().claude_home;
  const std::string domain = *ombrel_claude_state::local_pid_domain();
  // The padded name shows up trimmed in the refusal, and an empty domain does not stop the record
  // from counting as a local one.
  write_record(home, outside.pid(), "ext-1", "  my work ", *ombrel_claude_state::process_start_token(outside.pid()), "");
  // A start time in this form does not release the session: ext-2 is refused like ext-1. With an
  // empty name the refusal leaves out the part in brackets.
  write_record(home, iso.pid(), "ext-2", "", "2025-03-04T05:06:07Z", domain);
  // The process is alive but 1 is not its start token, so the record is taken as left by an
  // earlier owner of the pid.
  write_record(home, reused.pid(), "ext-3", "", "1", "");
  // The domain is not the local one, so the pid says nothing here; the refusal names the domain
  // and the record file instead.
  write_record(home, 999999, "far-1", "far", "", "linux:0000:pid:[1]");
  struct Case {
    std::string prior;
    std::string cwd;
    std::string message;
  } cases[] = {
      {"ext-1", cwd,
       "that session is already running outside Ombrel (\"my work\") as pid " + std::to_string(outside.pid()) +
           " — fork a copy, or close it there first (resuming it now would put two agents on one transcript)"},
      {"ext-2", cwd,
       "that session is already running outside Ombrel as pid " + std::to_string(iso.pid()) +
           " — fork a copy, or close it there first (resuming it now would put two agents on one transcript)"},
      {"far-1", cwd,
       "that session (\"far\") is registered as running in another environment that shares this Claude folder — "
       "fork a copy, or close it there first (resuming it now would put two agents on one transcript) "
       "(environment: linux:0000:pid:[1]; record: " +
           (home / "sessions/999999.json").string() +
           " — if nothing runs there any more, that file is a leftover of a process that died)"},
      {"free-1", "", "cwd must be an absolute path: ''"},
      {"-bad", cwd, "invalid prior_session_id: '-bad'"},
  };
  std::uint64_t id = 10;
  for (const auto& k : cases) {
    r = ask(c, {{"op", "resume"}, {"id", id}, {"session_type", "fake"}, {"prior_session_id", k.prior},
                    {"cwd", k.cwd}});
    EXPECT_EQ(r["message"], k.message) << k.prior;
    ++id;
  }

  // A record whose pid now belongs to another process does not hold it.
  r = ask(c, {{"op", "resume"}, {"id", 20}, {"session_type", "fake"}, {"prior_session_id", "ext-3"},
                  {"cwd", cwd}});
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  EXPECT_TRUE(agents.wait_logged("argv --resume ext-3"));
  EXPECT_TRUE(agents.logged("cwd " + fs::canonical(agents.work).string()));
}

TEST(Starts, OneOfTwoRacingResumesStarts) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient a(runner.socket()), b(runner.socket());
  const json req = {{"op", "resume"}, {"id", 5}, {"session_type", "fake"}, {"prior_session_id", "race-1"},
                    {"cwd", agents.work.string()}};
  // Both requests go out before either reply is read, so the runner can have them in hand
  // together.
  ASSERT_TRUE(a.send(test::control(req.dump())));
  ASSERT_TRUE(b.send(test::control(req.dump())));
  auto pick = [](test::WsClient& c) {
    auto r = c.until([](const test::Received& m) { return test::reply_id(m) == 5u; }, 15000ms);
    // The JSON starts after the frame's first byte. On a timeout an empty object comes back, so
    // the lookups below give empty text and not an exception.
    return r ? json::parse(r->bytes.substr(1)) : json::object();
  };
  const json ra = pick(a), rb = pick(b);
  // Adds two truth values, so 1 means exactly one resume won; 2 would put two agents on one
  // conversation.
  const int started = (ra.value("op", "") == "spawned") + (rb.value("op", "") == "spawned");
  EXPECT_EQ(started, 1) << ra.dump() << rb.dump();
  EXPECT_TRUE(ra.value("message", "") == owned_text() || rb.value("message", "") == owned_text());
}

TEST(Starts, RestartSwapsTheSessionAndKeepsItsSettings) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient c(runner.socket());
  const json spawned = ask(c, {{"op", "spawn"}, {"id", 1}, {"session_type", "fake"}, {"cwd", agents.work.string()}});
  ASSERT_EQ(spawned["op"], "spawned");
  const std::string old_id = spawned["session_id"];
  auto old = handle_of(runner, old_id);
  ASSERT_TRUE(old);
  old->set_compact_at(true, 70);
  old->set_mail(0);
  const auto root = transfer::prepare_root(runner.state().transfer);
  ASSERT_TRUE(root);
  // The old session's upload folder; the restart must remove it along with the session.
  const fs::path uploads = *root / ("session-" + old_id);
  fs::create_directories(uploads);

  const json r = ask(c, {{"op", "restart"}, {"id", 2}, {"session_id", old_id}});
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  const std::string new_id = r["session_id"];
  EXPECT_NE(new_id, old_id);
  EXPECT_FALSE(handle_of(runner, old_id));
  const auto fresh = handle_of(runner, new_id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->conversation, old->conversation);
  EXPECT_EQ(fresh->compact_at(), std::optional<std::uint8_t>(70));
  EXPECT_EQ(fresh->mail(), 0);
  // A client asked for this restart, so the new session must not be marked as restarted on its
  // own.
  EXPECT_FALSE(fresh->restarted_by_itself());
  EXPECT_FALSE(fs::exists(uploads));
  EXPECT_TRUE(agents.wait_logged("argv --resume " + *old->conversation));
  // The sessions list follows the reply.
  EXPECT_TRUE(c.until([](const test::Received& m) { return test::reply_op(m) == "sessions"; }));

  // An unknown id: the refusal alone, no list.
  const json unknown = ask(c, {{"op", "restart"}, {"id", 3}, {"session_id", old_id}});
  EXPECT_EQ(unknown["message"], "unknown session");
  // Cleared so that the next request acts as a fence: a sessions list sent ahead of its reply
  // would be among the skipped messages.
  c.skipped.clear();
  ask(c, {{"op", "list_session_types"}, {"id", 4}});
  for (const auto& m : c.skipped) EXPECT_NE(test::reply_op(m), "sessions");
}

// A restart of a Claude Code session starts a fresh conversation only when
// Claude Code's transcripts were all listed and none is the conversation's;
// a listing that fails may have missed it, so the conversation is kept.
TEST(Starts, ARestartStartsAFreshClaudeConversationOnlyWhenItsTranscriptIsKnownGone) {
  enum class Projects { WithTranscript, WithoutTranscript, Unlistable };
  struct Case {
    std::string name;
    Projects projects;
    bool kept;
  };
  const Case cases[] = {
      {"listed, with its transcript", Projects::WithTranscript, true},
      {"listed, without its transcript", Projects::WithoutTranscript, false},
      {"the projects folder cannot be listed", Projects::Unlistable, true},
  };
  Agents agents;
  cli::Resolved resolved = agents.config();
  // The built-in type goes first, so that the id claude names one type, the one that runs the fake
  // agent.
  std::erase_if(resolved.session_types, [](const config::SessionTypeDef& t) { return t.id == "claude"; });
  config::SessionTypeDef claude;
  claude.id = "claude";
  claude.program = (agents.bin / "agent").string();
  claude.args = {"--session-id", "{session_id}"};
  claude.resume_args = std::vector<std::string>{"--resume", "{prior_session_id}"};
  resolved.session_types.push_back(claude);
  test::TestRunner runner(std::move(resolved));
  test::WsClient c(runner.socket());
  const fs::path projects = runner.state().claude_home / "projects";
  // Removes the projects folder on every way out of the test, including the return inside a failed
  // ASSERT. It is declared after the runner, so it runs before the runner is taken down.
  struct Tidy {
    fs::path projects;
    ~Tidy() { fs::remove_all(projects); }
  } tidy{projects};
  std::uint64_t id = 1;
  for (const auto& k : cases) {
    const json spawned =
        ask(c, {{"op", "spawn"}, {"id", id++}, {"session_type", "claude"}, {"cwd", agents.work.string()}});
    ASSERT_EQ(spawned["op"], "spawned") << k.name << spawned.dump();
    const auto old = handle_of(runner, spawned["session_id"]);
    ASSERT_TRUE(old && old->conversation) << k.name;
    const std::string conversation = *old->conversation;
    ASSERT_TRUE(agents.wait_logged("argv --session-id " + conversation)) << k.name;
    // The case before may have left a folder or a plain file here; remove_all clears either.
    fs::remove_all(projects);
    if (k.projects == Projects::Unlistable) {
      // A plain file where the folder belongs makes the listing fail, also for root, whom missing
      // permissions would not stop.
      test::write_file(projects, "not a folder");
    } else {
      fs::create_directories(projects / "-w");
      // Another conversation's transcript is there in both listed cases, so the listing is not
      // empty and the decision has to rest on the file name.
      test::write_file(projects / "-w" / "another.jsonl", "");
      if (k.projects == Projects::WithTranscript) test::write_file(projects / "-w" / (conversation + ".jsonl"), "");
    }

    const json r = ask(c, {{"op", "restart"}, {"id", id++}, {"session_id", spawned["session_id"]}});
    ASSERT_EQ(r["op"], "spawned") << k.name << r.dump();
    const auto fresh = handle_of(runner, r["session_id"]);
    ASSERT_TRUE(fresh && fresh->conversation) << k.name;
    if (k.kept) {
      EXPECT_EQ(*fresh->conversation, conversation) << k.name;
      EXPECT_TRUE(agents.wait_logged("argv --resume " + conversation)) << k.name;
    } else {
      EXPECT_NE(*fresh->conversation, conversation) << k.name;
      EXPECT_TRUE(agents.wait_logged("argv --session-id " + *fresh->conversation)) << k.name;
      // Checked after the new start has been logged, so its arguments are known by now. Each case
      // has its own conversation id, so lines from earlier cases do not interfere.
      EXPECT_FALSE(agents.logged("argv --resume " + conversation)) << k.name;
    }
  }
}

TEST(Starts, RestartOfAProcessThatNeverEnds) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient c(runner.socket());
  const json spawned = ask(c, {{"op", "spawn"}, {"id", 1}, {"session_type", "stubborn"}});
  ASSERT_EQ(spawned["op"], "spawned");
  const std::string sid = spawned["session_id"];
  // Seeing the line also means the trap is in place; a stop signal before that would end the
  // script.
  ASSERT_TRUE(agents.wait_logged("argv "));
  // Sent without waiting for the reply, so the next two requests arrive while this restart is
  // still in progress.
  ASSERT_TRUE(c.send(test::control(json{{"op", "restart"}, {"id", 2}, {"session_id", sid}}.dump())));
  const json second = ask(c, {{"op", "restart"}, {"id", 3}, {"session_id", sid}});
  EXPECT_EQ(second["message"], "that session is being restarted");
  const json kill = ask(c, {{"op", "kill"}, {"id", 4}, {"session_id", sid}});
  EXPECT_EQ(kill["message"], "that session is being restarted");
  auto first = c.until([](const test::Received& m) { return test::reply_id(m) == 2u; }, 20000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->bytes.substr(1))["message"],
            "the session's process did not end, so it was not restarted");
  const auto h = handle_of(runner, sid);
  ASSERT_TRUE(h);
  // Giving up must leave the session usable: still running, and with the restarting mark cleared,
  // so that later requests are not turned away as the two above were.
  EXPECT_FALSE(h->cells->ended.load());
  EXPECT_FALSE(h->cells->restarting.load());
  runner.run([&]() -> asio::awaitable<void> { co_await h->quit(); });
}

TEST(Starts, ResumeSessionStartsAnEndedSessionAgain) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient c(runner.socket());
  const json spawned = ask(c, {{"op", "spawn"}, {"id", 1}, {"session_type", "fake"}, {"cwd", agents.work.string()}});
  const std::string sid = spawned["session_id"];
  auto h = handle_of(runner, sid);
  ASSERT_TRUE(h && h->pid);
  ::kill(static_cast<pid_t>(*h->pid), SIGKILL);
  // The runner learns of the death on its own time, so this waits up to 5 seconds; the request
  // below has to meet a session that has already ended.
  for (int i = 0; i < 500 && !h->cells->ended.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h->cells->ended.load());
  const json r = ask(c, {{"op", "resume_session"}, {"id", 2}, {"session_id", sid}});
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  // The ended session is replaced under a new id, so asking again for the old one finds nothing
  // and does not start a second agent.
  EXPECT_FALSE(handle_of(runner, sid));
  EXPECT_TRUE(agents.wait_logged("argv --resume " + *h->conversation));
  EXPECT_EQ(ask(c, {{"op", "resume_session"}, {"id", 3}, {"session_id", sid}})["message"], "unknown session");
}

TEST(Starts, SpawnWithParamsForkAndTheTakeOverSwitch) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient c(runner.socket());
  const std::string cwd = agents.work.string();
  // Parameters travel as a list of pairs. The inner json::array calls are needed, because nlohmann
  // turns a braced list of string-first pairs into an object.
  json r = ask(c, {{"op", "spawn_with_params"}, {"id", 1}, {"session_type", "fake"},
                      {"params", json::array({json::array({"host", "h"})})}});
  EXPECT_EQ(r["message"], "session_type 'fake' takes no parameters");
  r = ask(c, {{"op", "spawn_with_params"}, {"id", 2}, {"session_type", "hosted"},
                 {"params", json::array({json::array({"host", "box"})})}, {"cwd", cwd}});
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  const auto hosted = handle_of(runner, r["session_id"]);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->params, (std::vector<std::pair<std::string, std::string>>{{"host", "box"}}));

  // conv-1 was not started here: a fork needs just an id to copy from. The copy gets a
  // conversation id of its own, passed along with the old one.
  r = ask(c, {{"op", "fork"}, {"id", 3}, {"session_type", "fake"}, {"prior_session_id", "conv-1"}, {"cwd", cwd}});
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  const auto forked = handle_of(runner, r["session_id"]);
  ASSERT_TRUE(forked && forked->conversation);
  EXPECT_TRUE(agents.wait_logged("argv --session-id " + *forked->conversation + " --fork-session --resume conv-1"));
  r = ask(c, {{"op", "fork"}, {"id", 4}, {"session_type", "stubborn"}, {"prior_session_id", "conv-1"}, {"cwd", cwd}});
  EXPECT_EQ(r["message"], "session_type cannot be forked: 'stubborn'");

  r = ask(c, {{"op", "grab"}, {"id", 5}, {"session_type", "fake"}, {"prior_session_id", "conv-1"}, {"cwd", cwd}});
  // Nothing in config() turns the switch on, so the request is refused with the constant text.
  EXPECT_EQ(r["message"], std::string(kTakeOverOff));
}

restore::PersistedSession entry(std::string type, std::string prior, std::string cwd) {
  restore::PersistedSession p;
  p.session_id = ombrel_config_common::Uuid::v7();
  p.session_type = std::move(type);
  p.prior = std::move(prior);
  p.cwd = std::move(cwd);
  p.user_name = "kept name";
  p.compact_at = 80;
  p.mail = false;
  return p;
}

TEST(Starts, RestoreRequests) {
  Agents agents;
  test::TestRunner runner(agents.config());
  test::WsClient c(runner.socket());
  const std::string cwd = agents.work.string();
  const json spawned = ask(c, {{"op", "spawn"}, {"id", 1}, {"session_type", "fake"}, {"cwd", cwd}});
  const auto live = handle_of(runner, spawned["session_id"]);
  ASSERT_TRUE(live);
  // One entry for each outcome: resumed, forked, already open in this runner, and of a type that
  // does not exist.
  const auto resume = entry("fake", "old-1", cwd), forked = entry("fake", "old-2", cwd),
             open = entry("fake", *live->conversation, cwd), gone = entry("nosuch", "old-3", cwd);
  auto& list = *runner.state().restorable;
  runner.run([&]() -> asio::awaitable<void> {
    auto lock = co_await list.mutex.lock();
    list.entries = {resume, forked, open, gone};
  });
  // Ids in list order, read under the list's lock; later checks rely on the order being kept.
  auto ids = [&] {
    std::vector<std::string> out;
    runner.run([&]() -> asio::awaitable<void> {
      auto lock = co_await list.mutex.lock();
      for (const auto& e : list.entries) out.push_back(e.session_id.to_string());
    });
    return out;
  };
  auto restore_session = [&](std::uint64_t id, const restore::PersistedSession& e, const char* mode) {
    return ask(c, {{"op", "restore_session"}, {"id", id}, {"session_id", e.session_id.to_string()},
                       {"mode", mode}});
  };

  EXPECT_EQ(ask(c, {{"op", "restore_session"}, {"id", 2}, {"session_id", ombrel_config_common::Uuid::v7().to_string()},
                       {"mode", "resume"}})["message"],
            "nothing to restore for that id");

  // Fork leaves the entry, free again.
  json r = restore_session(3, forked, "fork");
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  // Still four: a copy does not use up the conversation it was made from, so the entry stays on
  // offer.
  EXPECT_EQ(ids().size(), 4u);

  // Open here: the entry goes without a start.
  r = restore_session(4, open, "resume");
  EXPECT_EQ(r["message"], owned_text());
  // The request is refused, yet the entry is dropped, as its conversation is already running.
  EXPECT_EQ(ids().size(), 3u);

  // Resumed: the session keeps the record's name, threshold and mail.
  r = restore_session(5, resume, "resume");
  ASSERT_EQ(r["op"], "spawned") << r.dump();
  const auto restored = handle_of(runner, r["session_id"]);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->conversation, "old-1");
  EXPECT_EQ(restored->compact_at(), std::optional<std::uint8_t>(80));
  EXPECT_EQ(restored->mail(), 0);
  EXPECT_TRUE(agents.wait_logged("argv --resume old-1"));
  // The name may reach the session after the reply, so it is polled for up to 2 seconds.
  for (int i = 0; i < 200 && restored->user_name() != "kept name"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restored->user_name(), "kept name");
  // The resumed and the open entry are gone; the forked one and the one of unknown type remain, in
  // their old order.
  EXPECT_EQ(ids(), (std::vector<std::string>{forked.session_id.to_string(), gone.session_id.to_string()}));

  // A refusal stays on the entry.
  r = restore_session(6, gone, "resume");
  EXPECT_EQ(r["message"], "unknown session_type: 'nosuch'");
  runner.run([&]() -> asio::awaitable<void> {
    auto lock = co_await list.mutex.lock();
    // back() is the entry of unknown type, last in the list. It must not stay claimed, or the
    // request below, which drops unclaimed entries, would leave it behind.
    EXPECT_EQ(list.entries.back().refused, "unknown session_type: 'nosuch'");
    EXPECT_FALSE(list.entries.back().claimed);
  });

  // An empty list of ids drops every unclaimed entry.
  c.skipped.clear();
  r = ask(c, {{"op", "restore_sessions"}, {"id", 7}, {"session_ids", json::array()}});
  EXPECT_EQ(r["op"], "ok");
  EXPECT_TRUE(ids().empty());
  auto pushed = c.until([](const test::Received& m) { return test::reply_op(m) == "restorable"; });
  ASSERT_TRUE(pushed);
  const json list_reply = json::parse(pushed->bytes.substr(1));
  // Id 0 marks a message that answers no request; the requests here count from 1.
  EXPECT_EQ(list_reply["id"], 0);
  EXPECT_TRUE(list_reply["sessions"].empty());
}

TEST(Starts, ResumeCheckFindsTheCodexHolderAndHonoursAnyway) {
  test::TempDir dir;
  test::TestRunner runner;
  auto& state = runner.state();
  // A process named "codex" holding a rollout file open.
  const std::string conv = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0000";
  // No record file names this holder; the open file whose name ends in the conversation id is what
  // gives it away.
  const fs::path rollouts = state.codex_home / "sessions/2026/01/02";
  fs::create_directories(rollouts);
  const fs::path rollout = rollouts / ("rollout-2026-01-02T03-04-05-" + conv + ".jsonl");
  test::write_file(rollout, "{}\n");
  // The kernel takes a process's name from its program file, so this copy of sleep shows up as
  // codex.
  fs::copy_file("/bin/sleep", dir / "codex");
  const int fd = ::open(rollout.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor passes into the child as 3. The test closes its own copy right after, so it
  // does not count as a holder of the file itself.
  Child codex({(dir / "codex").string(), "60"}, fd);
  ::close(fd);
  // Waits up to 2 seconds until both signs of the holder are visible: the open descriptor and the
  // name, which /proc gives with a newline at the end.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists("/proc/" + std::to_string(codex.pid()) + "/fd/3") &&
        test::read_file("/proc/" + std::to_string(codex.pid()) + "/comm") == "codex\n")
      break;
    std::this_thread::sleep_for(10ms);
  }
  write_record(state.claude_home, 999998, "far-2", "", "", "linux:0000:pid:[1]");

  runner.run([&]() -> asio::awaitable<void> {
    // The first flag turns the search for a codex holder on: the same conversation is refused with
    // it and accepted without it in the next check.
    auto held = co_await resume_refusal(state, conv, true, false, std::nullopt);
    // EXPECT with an if around error(), not ASSERT: a failed ASSERT uses a plain return, which a
    // coroutine does not allow.
    EXPECT_FALSE(held.has_value());
    if (!held) {
      EXPECT_EQ(held.error(), resume_guard::ResumeBlock::running(codex.pid()));
    }
    // A success is a claim on the conversation that lasts until it is released, so plain has to
    // stay alive for the next check.
    auto plain = co_await resume_refusal(state, conv, false, false, std::nullopt);
    EXPECT_TRUE(plain.has_value());
    // Claimed: a second check of the same conversation counts it as open.
    auto again = co_await resume_refusal(state, conv, false, false, std::nullopt);
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_EQ(again.error(), resume_guard::ResumeBlock::owned());
    }
    if (plain) plain->release();
    auto far = co_await resume_refusal(state, "far-2", false, false, std::nullopt);
    EXPECT_FALSE(far.has_value());
    // The second flag lets a resume go ahead in spite of the record that refused it a moment ago.
    auto anyway = co_await resume_refusal(state, "far-2", false, true, std::nullopt);
    EXPECT_TRUE(anyway.has_value());
    // Without a conversation there is nothing to claim: the check passes, but holds nothing that
    // could block another start.
    auto empty = co_await resume_refusal(state, "", false, false, std::nullopt);
    EXPECT_TRUE(empty.has_value() && !empty->holds());
  });
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
