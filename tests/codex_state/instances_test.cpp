// Live Codex processes: processes named "codex" holding rollouts open,
// checked against Debian's lsof.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "claude_state/fixture.hpp"
#include "codex_state/instances.hpp"
#include "skip_or_fail.hpp"

namespace cx = ombrel_codex_state;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Mixed case on purpose: the id has to come back exactly as written in the file name.
constexpr std::string_view kId = "0199aBcD-0000-1111-2222-333344445555";

// A copy of the shell named `name` that opens the given files and waits.
class Holder {
 public:
  // Linux takes a process's name from the file it executes, so running a copy of the shell under
  // the wanted name is enough to pass for that program. Returns after the script reports that its
  // files are open.
  Holder(const TempDir& dir, const std::string& name, const std::vector<fs::path>& files) {
    const fs::path exe = dir / ("bin-" + name) / name;
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sh", exe, fs::copy_options::overwrite_existing);
    std::string script;
    // 0 to 2 are the standard streams, so two files give "exec 3< first; exec 4< second; ".
    int fd = 3;
    for (const auto& f : files) script += "exec " + std::to_string(fd++) + "< " + test_support::shell_quote(f) + "; ";
    // The loop keeps the shell itself alive, and with it the name and the open files; sleep runs
    // as its child.
    script += "echo ready; while :; do sleep 60; done";
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its sleeping child goes with it
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(exe.c_str(), name.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so if the child dies early the read ends instead of
    // waiting for ever.
    char buf[16];
    (void)!::read(out[0], buf, sizeof buf);  // the files are open once "ready" comes
    ::close(out[0]);
  }
  ~Holder() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  // The destructor kills the process group, then this process, and reaps it, so a Holder must not
  // be copied.
  pid_t pid_;
};

}  // namespace

TEST(LsofFields, ParserCases) {
  // Stands for the rollouts asked about; open files outside this set are not reported.
  const cx::Candidates c = {"/r/a.jsonl", "/r/b.jsonl"};
  struct Case {
    std::string output;
    std::vector<std::pair<std::string, std::uint32_t>> want;
  } cases[] = {
      {"p812\nn/r/a.jsonl\n", {{"/r/a.jsonl", 812}}},
      {"n/r/a.jsonl\np812\n", {}},
      {"p81x\nn/r/a.jsonl\np90\nn/r/b.jsonl\n", {{"/r/b.jsonl", 90}}},
      {"p+7\nn/r/a.jsonl\n", {{"/r/a.jsonl", 7}}},
      {"p-7\nn/r/a.jsonl\n", {}},
      {"p+\nn/r/a.jsonl\n", {}},
      {"p4294967296\nn/r/a.jsonl\n", {}},
      {"p 12 \r\nn/r/a.jsonl\r\n", {{"/r/a.jsonl", 12}}},
      {"p12\nn/r/a.jsonl \n", {}},
      {"p12\nn/r//a.jsonl\nf3\nn/r/b.jsonl/\n", {{"/r//a.jsonl", 12}, {"/r/b.jsonl/", 12}}},
      {"p12\n\xC3\xA9n/r/a.jsonl\n\nn/r/other\n", {}},
  };
  // A "p" line sets the process for the "n" lines after it, and a bad one clears it, so p81x loses
  // its file until p90 comes. "+7" is a number, "-7" is not, and 4294967296 is one past 32 bits.
  // Blanks around the number and a carriage return are dropped, but a blank ending a name is part
  // of it. Doubled or trailing slashes still match, and the name is returned as it was written.
  for (const auto& k : cases) EXPECT_EQ(cx::parse_lsof_fields(k.output, c), k.want) << k.output;
}

TEST(HeldNames, SessionIdFromTheFileName) {
  EXPECT_EQ(cx::session_id_from_held_name("/x/rollout-2025-01-02T03-04-05-" + std::string(kId) + ".jsonl"), kId);
  // Something must separate "rollout-" from the dash before the id. The next case shows that this
  // part may be empty.
  EXPECT_EQ(cx::session_id_from_held_name("/x/rollout-" + std::string(kId) + ".jsonl"), std::nullopt);
  EXPECT_EQ(cx::session_id_from_held_name("/x/rollout--" + std::string(kId) + ".jsonl"), kId);
  EXPECT_EQ(cx::session_id_from_held_name("/x/other-1-" + std::string(kId) + ".jsonl"), std::nullopt);
}

TEST(LiveAmong, FindsRolloutsHeldByCodexProcesses) {
  TempDir dir;
  const fs::path held = dir / ("rollout-2025-01-02T03-04-05-" + std::string(kId) + ".jsonl");
  const fs::path with_meta = dir / "rollout-meta.jsonl";
  const fs::path idle = dir / "rollout-idle.jsonl";
  // No meta line here, so the id can come from the file name alone. The next file is the reverse:
  // its name holds no id, but its meta line does.
  write_file(held, "unreadable first line\n");
  write_file(with_meta, R"({"type":"session_meta","payload":{"session_id":"meta-id"}})" "\n");
  write_file(idle, R"({"type":"session_meta","payload":{"session_id":"idle"}})" "\n");
  fs::create_directory_symlink(dir.path(), dir / "link");

  EXPECT_TRUE(cx::live_among({}).empty());
  Holder codex(dir, "codex", {held, with_meta});
  // This name differs in case and the next one is longer; both hold the idle file, so a loose
  // comparison of names would wrongly count them.
  Holder other(dir, "Codex", {idle});
  Holder helper(dir, "codex-helper", {idle});
  const auto pids = cx::codex_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), codex.pid()), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), other.pid()), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), helper.pid()), pids.end());

  // Given through a symbolic link, the rollouts match in their resolved form.
  auto live = cx::live_among({dir / "link" / held.filename(), with_meta, idle});
  // The machine may be running other processes named codex, so the list is cut to the one started
  // here.
  std::erase_if(live, [&](const cx::LiveRollout& r) { return r.pid != codex.pid(); });
  ASSERT_EQ(live.size(), 2u);
  // The path comes back resolved, without the "link" folder it was given through.
  EXPECT_EQ(live[0], (cx::LiveRollout{std::string(kId), held.string(), codex.pid()}));
  EXPECT_EQ(live[1], (cx::LiveRollout{"meta-id", with_meta.string(), codex.pid()}));
}

// The /proc reader sees what lsof reports for the same process.
TEST(LiveAmong, AgreesWithLsof) {
  OMBREL_REQUIRE_REFERENCE(test_support::have_program("lsof"), "lsof is not installed (Debian package lsof)");
  TempDir dir;
  const fs::path a = dir / "rollout-a.jsonl";
  const fs::path b = dir / "rollout-b.jsonl";
  write_file(a, "x\n");
  write_file(b, "y\n");
  Holder codex(dir, "codex", {a, b});
  // Named through a linked folder and through a link to the file itself.
  fs::create_directory_symlink(dir.path(), dir / "via");
  // lsof names the real file, so the set has to resolve this link, and the linked folder, before
  // anything can match. The third candidate does not exist and must simply not be found.
  fs::create_symlink(b, dir / "rollout-alias.jsonl");
  const auto candidates = cx::candidate_set(
      {dir / "via" / a.filename(), dir / "rollout-alias.jsonl", dir / "rollout-none.jsonl"});
  // The p and n fields are what parse_lsof_fields reads: the process number and the file names.
  const auto out = test_support::run_shell("lsof -a -p " + std::to_string(codex.pid()) + " -F pn 2>/dev/null");
  ASSERT_TRUE(out);
  const auto from_lsof = cx::parse_lsof_fields(*out, candidates);
  const auto from_proc = cx::open_candidates({codex.pid()}, candidates);
  // Without this check, two empty results would also count as agreement. The shell's other open
  // files are not candidates and do not add to the 2.
  EXPECT_EQ(from_lsof.size(), 2u);
  EXPECT_EQ(from_proc, from_lsof);
}
