// Claude Code instance records, liveness, the daemon roster and job names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include "claude_state/instances.hpp"
#include "claude_state/jobs.hpp"
#include "claude_state/procinfo.hpp"
#include "fixture.hpp"

namespace cs = ombrel_claude_state;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// A child process that waits until it is killed.
class Child {
 public:
  // The parent keeps the child's pid and carries on with the test. If fork fails, pid_ is -1 and
  // stop() does nothing.
  Child() {
    pid_ = ::fork();
    // The child must not return from this constructor, or it would run the rest of the test a
    // second time. pause() returns after a handled signal, hence the endless loop.
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Child() { stop(); }
  // SIGKILL cannot be caught, and waitpid then reaps the child. Without the reaping a zombie would
  // keep the pid in use, and the dead-pid test needs it gone.
  void stop() {
    // The guard makes a second call harmless, such as the destructor's after an explicit stop().
    // kill() with -1 would signal every process the user may signal, and with 0 the test's own
    // process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

// Joins the text without JSON escaping, so arguments must hold no quotes or backslashes. updatedAt
// is fixed at 2000, the value that the boot times 1500 and 3000 are set around in the
// foreign-instance test.
std::string record(std::uint32_t pid, std::string_view session, std::string_view domain,
                   std::string_view proc_start, std::int64_t started = 1000) {
  return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + std::string(session) +
         "\",\"cwd\":\"/w\",\"startedAt\":" + std::to_string(started) +
         ",\"updatedAt\":2000,\"procStart\":\"" + std::string(proc_start) + "\",\"pidDomain\":\"" +
         std::string(domain) + "\"}";
}

// Holds every key the parser test reads, plus an unknown "extra" with nested values, which must
// not make the record unreadable.
const std::string kFull =
    R"({"pid":4242,"sessionId":"s-1","cwd":"/home/ann/app","startedAt":1700000000000,"updatedAt":1700000001000,)"
    R"("version":"2.1.0","kind":"interactive","entrypoint":"cli","name":"my name","nameSource":"user",)"
    R"("status":"Busy","waitingFor":"permission","messagingSocketPath":"/tmp/x.sock","procStart":"123",)"
    R"("pidDomain":"linux:m:pid:[1]","extra":{"a":[1,2]}})";

}  // namespace

TEST(InstanceRecord, ReadsTheFifteenKeys) {
  auto r = cs::parse_instance_record(kFull);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 4242u);
  EXPECT_EQ(r->session_id, "s-1");
  EXPECT_EQ(r->cwd, "/home/ann/app");
  EXPECT_EQ(r->started_at, 1700000000000);
  EXPECT_EQ(r->updated_at, 1700000001000);
  EXPECT_EQ(r->version, "2.1.0");
  EXPECT_EQ(r->kind, "interactive");
  EXPECT_EQ(r->entrypoint, "cli");
  EXPECT_EQ(r->name, "my name");
  EXPECT_EQ(r->name_source, "user");
  // The status keeps the letter case of the file; folding it is left to is_busy().
  EXPECT_EQ(r->status, "Busy");
  EXPECT_TRUE(r->is_busy());
  EXPECT_EQ(r->waiting_for, "permission");
  EXPECT_EQ(r->messaging_socket_path, "/tmp/x.sock");
  EXPECT_EQ(r->proc_start, "123");
  EXPECT_EQ(r->pid_domain, "linux:m:pid:[1]");
}

// The pid is required and must be an integer literal within 32 unsigned bits: 4294967295 passes,
// 4294967296 does not, and 1e3 fails although its value is whole. Times are signed 64-bit, so -5
// passes and 9223372036854775808, one above the maximum, fails. A repeated known key spoils the
// record, while a repeated unknown one does not.
TEST(InstanceRecord, MalformedRecordsAreSkipped) {
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"sessionId":"s"})", false},
      {R"({"pid":-1})", false},
      {R"({"pid":1.5})", false},
      {R"({"pid":1e3})", false},
      {R"({"pid":4294967296})", false},
      {R"({"pid":"12"})", false},
      {R"({"pid":null})", false},
      {R"({"pid":4294967295})", true},
      {R"({"pid":0})", true},
      {R"({"pid":1,"name":null})", false},
      {R"({"pid":1,"cwd":5})", false},
      {R"({"pid":1,"startedAt":1.0})", false},
      {R"({"pid":1,"updatedAt":9223372036854775808})", false},
      {R"({"pid":1,"startedAt":-5})", true},
      {R"({"pid":1,"pidDomain":null,"waitingFor":5})", true},
      {R"({"pid":1,"waitingFor":{"x":1}})", true},
      {R"({"pid":1,"pid":2})", false},
      {R"({"pid":1,"cwd":"a","cwd":"b"})", false},
      {R"({"pid":1} x)", false},
      {R"({"pid":1}   )" "\n", true},
      {"{\"pid\":1,\"cwd\":\"\xFF\"}", false},
      {R"([1])", false},
      {R"({"pid":1,"unknown":1,"unknown":2})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::parse_instance_record(c.text).has_value(), c.readable) << c.text;
  // pidDomain and waitingFor tolerate a wrong type and read as empty text, whereas a null name or
  // a numeric cwd makes the whole record unreadable.
  auto lenient = cs::parse_instance_record(R"({"pid":1,"pidDomain":null,"waitingFor":5})");
  EXPECT_EQ(lenient->pid_domain, "");
  EXPECT_EQ(lenient->waiting_for, "");
}

// Only letter case is forgiven: "busy " with its trailing space is not trimmed and does not count
// as busy.
TEST(InstanceRecord, IsBusyIgnoresAsciiCaseOnly) {
  for (auto [status, busy] : {std::pair{"busy", true}, {"BUSY", true}, {"bUsY", true}, {"busy ", false},
                              {"idle", false}, {"", false}}) {
    cs::ClaudeInstance c;
    c.status = status;
    EXPECT_EQ(c.is_busy(), busy) << status;
  }
}

// Three of the entries survive: 30.json, a.b.json and twin.json. The extension must be lower-case
// ".json" with something before it, and one unreadable entry does not stop the others from being
// read.
TEST(ReadInstancesIn, FileNamesAndOrder) {
  TempDir dir;
  write_file(dir / "sessions/30.json", record(30, "a", "", ""));
  write_file(dir / "sessions/x.JSON", record(1, "upper", "", ""));
  write_file(dir / "sessions/.json", record(2, "dot", "", ""));
  write_file(dir / "sessions/a.b.json", record(20, "ab", "", ""));
  write_file(dir / "sessions/bad.json", "{");
  fs::create_directories(dir / "sessions/dir.json");
  // Opening a FIFO that has no writer blocks an ordinary read, so a reader that did not pass over
  // this entry would hang the test.
  ASSERT_EQ(::mkfifo((dir / "sessions/fifo.json").c_str(), 0600), 0);
  // The text is well-formed JSON with a valid pid, so its size, a little over 2 MiB, is what keeps
  // it out.
  write_file(dir / "sessions/big.json", std::string(R"({"pid":5,"x":")") + std::string(2 << 20, 'x') + "\"}");
  write_file(dir / "sessions/twin.json", record(20, "twin", "", ""));
  auto recs = cs::read_instances_in(dir / "sessions");
  ASSERT_EQ(recs.size(), 3u);
  // Records come back in order of pid, and two files with the same pid are both kept. Which of the
  // twins comes first is left open, so only their pids are checked.
  EXPECT_EQ(recs[0].pid, 20u);
  EXPECT_EQ(recs[1].pid, 20u);
  EXPECT_EQ(recs[2].pid, 30u);
  EXPECT_EQ(recs[2].path, dir / "sessions/30.json");
  EXPECT_TRUE(cs::read_instances_in(dir / "missing").empty());
}

// A recorded start counts against a process only when it can be compared with the current token.
// With no current token, or a record that is empty or in a date form, the answer stays "same"; "6"
// against "5" is a real mismatch.
TEST(StartToken, ShapeAndComparison) {
  const auto own = cs::process_start_token(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_TRUE(cs::procinfo::is_start_token_shape(*own));
  EXPECT_TRUE(cs::same_process("anything", std::nullopt));
  EXPECT_TRUE(cs::same_process("", std::string("5")));
  EXPECT_TRUE(cs::same_process("2025-03-04T05:06:07Z", std::string("5")));
  EXPECT_TRUE(cs::same_process("Tue Mar  4 05:06:07 2025", std::string("5")));
  EXPECT_TRUE(cs::same_process("5", std::string("5")));
  EXPECT_FALSE(cs::same_process("6", std::string("5")));
}

TEST(Liveness, LiveDeadAndRecycled) {
  Child child;
  const auto token = cs::process_start_token(child.pid());
  ASSERT_TRUE(token);
  cs::ClaudeInstance inst;
  inst.pid = child.pid();
  inst.proc_start = *token;
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::Live{}));
  // An empty start gives nothing to compare, so a running pid is enough for Live.
  inst.proc_start = "";
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::Live{}));
  // "1" has the form of a token but is not this child's, so the pid is taken to belong to a later
  // process. The result carries both the recorded and the current token.
  inst.proc_start = "1";
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::RecycledPid{"1", *token}));
  // Pid 0 needs a case of its own: kill(0, 0) addresses the caller's process group and would
  // succeed, making the record look alive.
  inst.pid = 0;
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::Dead{}));
}

// Returns the standard output without trailing newlines and spaces, so that it compares equal to a
// bare text. When the command cannot be started the result is empty, which makes the comparisons
// below fail instead of passing unnoticed.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(StartTimeText, AgreesWithDateAndPs) {
  // The values cover the epoch, a one-digit day, both ends of a leap day (29 February 2000 at
  // 00:00:00 and 29 February 2024 at 23:59:59), the start of 2100, and the last second of 9999,
  // after which the year would no longer fit the 24 characters.
  for (std::int64_t s : {0LL, 1741064767LL, 951782400LL, 1709251199LL, 4102444800LL, 253402300799LL}) {
    const std::string text = cs::start_time_text(s);
    EXPECT_EQ(text.size(), 24u) << s;
    EXPECT_TRUE(cs::is_start_time_text(text)) << text;
    // %e pads a one-digit day with a space, which is why "Mar  4" has two spaces and the length
    // stays the same.
    EXPECT_EQ(text, command_output("date -u -d @" + std::to_string(s) + " '+%a %b %e %H:%M:%S %Y'")) << s;
  }
  EXPECT_EQ(cs::start_time_text(1741064767), "Tue Mar  4 05:06:07 2025");
  // Each text breaks one thing: a short year, a lower-case weekday, day 44, a dash in place of a
  // colon, and a different format altogether.
  for (const char* bad : {"Tue Mar  4 05:06:07 202", "tue Mar  4 05:06:07 2025", "Tue Mar 44 05:06:07 2025",
                          "Tue Mar  4 05-06:07 2025", "2025-03-04T05:06:07.000Z"})
    EXPECT_FALSE(cs::is_start_time_text(bad)) << bad;
  Child child;
  const auto text = cs::process_start_time_text(child.pid());
  ASSERT_TRUE(text);
  // ps prints the start in local time, so the zone is set to UTC to match.
  EXPECT_EQ(*text, command_output("TZ=UTC ps -o lstart= -p " + std::to_string(child.pid())));
  // A record in that form is compared with it.
  cs::ClaudeInstance inst;
  inst.pid = child.pid();
  inst.proc_start = *text;
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::Live{}));
  // Here the date form does prove a recycled pid, because the process's start is available in that
  // same form. Against a plain token such as "5" the same text decides nothing.
  inst.proc_start = "Tue Mar  4 05:06:07 2025";
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::RecycledPid{"Tue Mar  4 05:06:07 2025", *text}));
}

TEST(Liveness, DeadPidAndAnotherUsersProcess) {
  std::uint32_t reaped = 0;
  {
    // The inner scope ends the child and reaps it, so its number is free by the time it is looked
    // up.
    Child gone;
    reaped = gone.pid();
  }
  cs::ClaudeInstance inst;
  inst.pid = reaped;
  EXPECT_EQ(cs::instance_liveness(inst), cs::Liveness(cs::Dead{}));
  // kill(1, 0) fails with EPERM for an unprivileged user: the process runs.
  const int rc = test_support::as_nobody([] {
    cs::ClaudeInstance init;
    init.pid = 1;
    // The outcome leaves the callback as a number, 0 for Live, and is checked outside it.
    return std::holds_alternative<cs::Live>(cs::instance_liveness(init)) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Records a and b are local, by an empty domain and by a matching one. c and d are foreign, e is a
// spare session, f has a start that does not match its running child, and g has pid 0.
TEST(LiveInstances, DomainsSparesAndRecycledPids) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  Child a, b, c, d, e, f;
  const std::string local = "linux:0123:pid:[42]";
  auto tok = [](const Child& ch) { return *cs::process_start_token(ch.pid()); };
  write_file(dir / "sessions/a.json", record(a.pid(), "sa", "", tok(a)));
  write_file(dir / "sessions/b.json", record(b.pid(), "sb", local, tok(b)));
  write_file(dir / "sessions/c.json", record(c.pid(), "sc", "darwin", tok(c)));
  write_file(dir / "sessions/d.json", record(d.pid(), "sd", "Darwin", tok(d)));
  write_file(dir / "sessions/e.json", record(e.pid(), "spare-1", "", tok(e)));
  write_file(dir / "sessions/f.json", record(f.pid(), "sf", "", "1"));
  write_file(dir / "sessions/g.json", record(0, "sg", "", ""));
  // The roster takes spare-1 out of the live list. Session sc stays listed as foreign, since
  // "Spare" with a capital is not the same source, and the null dispatch of w2 does no harm.
  write_file(dir / "daemon/roster.json",
             R"({"workers":{"w1":{"dispatch":{"sessionId":"spare-1","source":"spare"}},"w2":{"dispatch":null},)"
             R"("w3":{"dispatch":{"sessionId":"sc","source":"Spare"}}}})");
  auto [live, dropped] = cs::live_instances_detailed(home, local);
  std::vector<std::string> ids;
  for (const auto& r : live) ids.push_back(r.session_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"sa", "sb"}));
  // Only the recycled pid is reported as dropped. The dead record g appears in neither list.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first.session_id, "sf");
  EXPECT_EQ(dropped[0].second, (cs::RecycledPid{"1", tok(f)}));
  EXPECT_TRUE(std::is_sorted(live.begin(), live.end(), [](auto& x, auto& y) { return x.pid < y.pid; }));

  auto foreign = cs::foreign_instances_with(home, local, std::nullopt);
  ids.clear();
  for (const auto& r : foreign) ids.push_back(r.session_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"sc", "sd"}));
  // Without a local domain there is nothing to call a record foreign against, so none are
  // returned.
  EXPECT_TRUE(cs::foreign_instances_with(home, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(cs::live_instances(cs::ClaudeHome{dir / "missing"}).empty());
}

// A foreign record gives way to a local one of the same session that started later: "moved" at
// 1000 loses to 2000. In a tie, 1000 against 1000, the foreign record stays. Empty session ids do
// not match each other, so record 5 stays although record 6 started later.
TEST(ForeignInstances, SupersededAndPreviousBoot) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  const std::string local = "linux:sysA:boot2";
  write_file(dir / "sessions/1.json", record(1, "moved", "linux:other:b", "", 1000));
  write_file(dir / "sessions/2.json", record(2, "moved", local, "", 2000));
  write_file(dir / "sessions/3.json", record(3, "tie", "linux:other:b", "", 1000));
  write_file(dir / "sessions/4.json", record(4, "tie", local, "", 1000));
  write_file(dir / "sessions/5.json", record(5, "", "linux:other:b", "", 1000));
  write_file(dir / "sessions/6.json", record(6, "", local, "", 5000));
  // The domain has the local system part, sysA, but another boot, which makes this the one record
  // here that the boot time affects.
  write_file(dir / "sessions/7.json", record(7, "old", "linux:sysA:boot1", "", 1000));
  // Pids identify the records because two of them have no session id. The order is kept, so the
  // expectations check that as well.
  auto ids = [](const std::vector<cs::ClaudeInstance>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& r : v) out.push_back(r.pid);
    return out;
  };
  EXPECT_EQ(ids(cs::foreign_instances_with(home, local, std::nullopt)), (std::vector<std::uint32_t>{3, 5, 7}));
  // With a boot time after its last update, the other boot's record is left out.
  EXPECT_EQ(ids(cs::foreign_instances_with(home, local, 3000)), (std::vector<std::uint32_t>{3, 5}));
  // All records were last updated at 2000. A boot at 1500 came before that, so it does not show
  // record 7 to be outdated, as the boot at 3000 does.
  EXPECT_EQ(ids(cs::foreign_instances_with(home, local, 1500)), (std::vector<std::uint32_t>{3, 5, 7}));
}

// A null or absent dispatch is skipped quietly, but a value of the wrong type, a repeated key or
// trailing text empties the whole result: a null sessionId in worker a also loses the valid s2 of
// worker b.
TEST(SpareSessions, RosterCases) {
  struct Case {
    std::string roster;
    std::unordered_set<std::string> spare;
  } cases[] = {
      {R"({"workers":{"a":{"dispatch":{"sessionId":"s1","source":"spare"}},"b":{"dispatch":{"sessionId":"s2","source":"user"}}}})",
       {"s1"}},
      {R"({"workers":{"a":{"dispatch":{"sessionId":"s1","source":"Spare"}}}})", {}},
      {R"({"workers":{"a":{"dispatch":{"sessionId":"s1","source":""}}}})", {}},
      {R"({"workers":{"a":{"dispatch":{"sessionId":"","source":"spare"}}}})", {}},
      {R"({"workers":{"a":{"dispatch":null},"b":{}}})", {}},
      {R"({"other":1})", {}},
      {R"({"workers":{"a":{"dispatch":{"sessionId":null,"source":"spare"}},"b":{"dispatch":{"sessionId":"s2","source":"spare"}}}})", {}},
      {R"({"workers":[]})", {}},
      {R"({"workers":{"a":5,"b":{"dispatch":{"sessionId":"s2","source":"spare"}}}})", {}},
      {R"({"workers":{"a":{"dispatch":7}}})", {}},
      {R"({"workers":{"b":{"dispatch":{"sessionId":"s2","source":"spare"}}},"workers":{}})", {}},
      {R"({"workers":{"b":{"dispatch":{"sessionId":"s2","source":"spare","source":"spare"}}}})", {}},
      {R"({"workers":{"b":{"dispatch":{"sessionId":"s2","source":"spare"}}}} x)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::parse_spare_session_ids(c.roster), c.spare) << c.roster;
  TempDir dir;
  // A home without a roster file simply has no spare sessions.
  EXPECT_TRUE(cs::spare_session_ids(cs::ClaudeHome{dir.path()}).empty());
}

TEST(LocalPidDomain, HasTheFormClaudeCodeWritesHere) {
  const auto d = cs::local_pid_domain();
  ASSERT_TRUE(d);
  // FullMatch ties the pattern to both ends of the text. The last part, pid:[digits], is how Linux
  // writes a process's pid namespace link under /proc.
  EXPECT_TRUE(RE2::FullMatch(*d, R"(linux:[0-9a-f]{32}:pid:\[\d+\])")) << *d;
}

// The folder is the part of the session id before its first dash, or the whole id when it has
// none. A name counts only with the source exactly "user" and some non-blank text, and is returned
// with its spaces untrimmed.
TEST(JobNames, FromJobStateFiles) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  struct Case {
    std::string state;
    std::optional<std::string> name;
  } cases[] = {
      {R"({"name":"  spaced  ","nameSource":"user"})", "  spaced  "},
      {R"({"name":"n","nameSource":"User"})", std::nullopt},
      {R"({"name":"n","nameSource":"derived"})", std::nullopt},
      {R"({"name":"   ","nameSource":"user"})", std::nullopt},
      {R"({"name":null,"nameSource":"user"})", std::nullopt},
      {R"({"name":5,"nameSource":"user"})", std::nullopt},
      {R"({"name":"n","nameSource":"user","name":"m"})", std::nullopt},
      {R"({"name":"n","nameSource":"user"} x)", std::nullopt},
      {R"({"name":"n","nameSource":"user","other":[1,{"a":1,"a":2}]})", "n"},
  };
  for (const auto& c : cases) {
    write_file(dir / "jobs/0199abcd/state.json", c.state);
    EXPECT_EQ(cs::read_job_name(home, "0199abcd-0000-1111-2222-333344445555"), c.name) << c.state;
  }
  write_file(dir / "jobs/plainid/state.json", R"({"name":"whole","nameSource":"user"})");
  EXPECT_EQ(cs::read_job_name(home, "plainid"), "whole");
  EXPECT_EQ(cs::read_job_name(home, ""), std::nullopt);
  // Nothing stands before the dash, so there is no folder name to look up.
  EXPECT_EQ(cs::read_job_name(home, "-x"), std::nullopt);
  EXPECT_EQ(cs::read_job_name(home, "missing-1"), std::nullopt);
  // A session id cannot lead the read out of the jobs folder.
  write_file(dir / "state.json", R"({"name":"outside","nameSource":"user"})");
  // jobs/../state.json is the file just written and holds an acceptable name, so an empty answer
  // means the id was refused, not that the file was absent.
  EXPECT_EQ(cs::read_job_name(home, ".."), std::nullopt);
  EXPECT_EQ(cs::read_job_name(home, "../x"), std::nullopt);
}

// A live record with a user-given name wins over the job file. Blank and derived names are passed
// over, and only then is jobs/abc read for session abc-1.
TEST(JobNames, LiveRecordsFirst) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  write_file(dir / "jobs/abc/state.json", R"({"name":"from job","nameSource":"user"})");
  cs::ClaudeInstance blank, derived, user;
  blank.session_id = derived.session_id = user.session_id = "abc-1";
  blank.name = "   ", blank.name_source = "user";
  derived.name = "derived", derived.name_source = "derived";
  user.name = "given", user.name_source = "user";
  EXPECT_EQ(cs::user_session_name(home, {blank, derived}, "abc-1"), "from job");
  EXPECT_EQ(cs::user_session_name(home, {blank, derived, user}, "abc-1"), "given");
  // The one record belongs to another session and there is no jobs/zzz folder, so neither source
  // has a name.
  EXPECT_EQ(cs::user_session_name(home, {derived}, "zzz-1"), std::nullopt);
}
