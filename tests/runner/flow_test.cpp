// Flow under pressure, over real links with real programs in real
// pseudo-terminals:
//   - a program that stops reading its input costs its own session only:
//     the runner (the harness runner-e2e-serve, a process of its own) keeps
//     answering every link, `kill` ends the stuck program, and SIGTERM ends
//     the runner and the stuck programs;
//   - many links sending many mixed frames at once all stay answered;
//   - a view whose queue overflowed learns it missed pieces, still gets the
//     newest one, and gets the session's end after it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "proto/frame.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The reply to `request` under the id given; the limit is wide for a loaded runner.
json ask(WsClient& c, std::uint64_t id, json request, std::chrono::milliseconds limit = 20000ms) {
  request["id"] = id;
  return c.ask(request, limit);
}

bool is_stdout_of(const Received& r, const std::string& sid_bytes) {
  return is_stdout(r) && r.bytes.compare(1, 16, sid_bytes) == 0;
}

// Reads until the session's output holds `needle` (output read before is
// looked at too).
bool read_until_output(WsClient& c, const std::string& sid, const std::string& needle,
                       std::chrono::milliseconds limit = 20000ms) {
  const std::string sb = id_bytes(sid);
  std::string out;
  for (const auto& m : c.arrived)
    if (is_stdout_of(m, sb)) out += m.bytes.substr(25);
  if (out.find(needle) != std::string::npos) return true;
  return c
      .until(
          [&](const Received& m) {
            if (is_stdout_of(m, sb)) out += m.bytes.substr(25);
            return out.find(needle) != std::string::npos;
          },
          limit)
      .has_value();
}

json flow_attach_request(const std::string& sid, std::optional<std::uint64_t> since = std::nullopt) {
  json a = {{"op", "attach"}, {"session_id", sid}, {"label", "flow"}, {"kind", "cli"}, {"access", "rw"}};
  if (since) a["since_seq"] = *since;
  return a;
}

std::string spawn_shell(WsClient& c, std::uint64_t id, const fs::path& cwd) {
  const json r = ask(c, id, {{"op", "spawn"}, {"session_type", "shell"}, {"cwd", cwd.string()}});
  EXPECT_EQ(r.value("op", ""), "spawned") << r.dump();
  return r.value("session_id", "");
}

// A process that is gone, or reaped and reused by something else.
bool gone(pid_t pid, std::string_view comm) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return true;
  if (stat.substr(open + 1, close - open - 1) != comm) return true;
  return close + 2 < stat.size() && stat[close + 2] == 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// runner-e2e-serve in a process of its own, in a temporary folder.
class Harness {
 public:
  explicit Harness(const fs::path& dir) {
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(exe.c_str(), exe.c_str(), "--dir", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = ::fdopen(out[0], "r");
    char line[4096];
    if (stdout_ && std::fgets(line, sizeof line, stdout_)) {
      std::string text(line);
      if (text.rfind("ready ", 0) == 0) socket_ = text.substr(6, text.find_last_not_of("\r\n") - 5);
    }
  }
  ~Harness() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_) std::fclose(stdout_);
  }
  const fs::path& socket() const { return socket_; }
  // SIGTERM, then the exit status once it ended within the limit.
  std::optional<int> terminate(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* stdout_ = nullptr;
  fs::path socket_;
};

// How long the runner's quit may take at most (the harness's own limit);
// a runner that needs all of it is waiting on something it should not.
constexpr auto kShutdownGrace = 17000ms;

TEST(Flow, AStuckProgramCostsItsOwnSessionOnly) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  Harness harness(dir.path());
  ASSERT_FALSE(harness.socket().empty());
  WsClient a(harness.socket());
  WsClient b(harness.socket());

  // Two programs that stop reading their input, each pasted into with far
  // more than a terminal takes.
  std::vector<std::string> stuck;
  std::vector<pid_t> pids;
  for (std::uint64_t n = 0; n < 2; ++n) {
    const std::string sid = spawn_shell(a, 10 + n, home);
    ASSERT_FALSE(sid.empty());
    ASSERT_EQ(ask(a, 20 + n, flow_attach_request(sid))["op"], "attached");
    const auto id = *ombrel_config_common::Uuid::parse(sid);
    // The shell notes its process id, which `exec` hands to the program.
    const fs::path pid_file = home / ("stuck-" + std::to_string(n));
    ASSERT_TRUE(a.send(stdin_frame(
        id, "echo $$ > '" + pid_file.string() + "'; stty raw -echo; echo STU''CK; exec sleep 100000\r")));
    ASSERT_TRUE(read_until_output(a, sid, "STUCK"));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    stuck.push_back(sid);
    const std::string paste(65000, 'p');
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(a.send(stdin_frame(id, paste))) << "frame " << i;
  }

  // Every link, this one too, goes on being answered.
  EXPECT_EQ(ask(a, 40, {{"op", "seen"}, {"session_id", stuck[0]}})["op"], "ok");
  EXPECT_EQ(ask(a, 41, {{"op", "mute"}, {"session_id", stuck[0]}, {"on", true}})["op"], "ok");
  EXPECT_EQ(ask(a, 42, {{"op", "redraw"}, {"session_id", stuck[0]}})["op"], "ok");
  EXPECT_EQ(ask(a, 43, {{"op", "list"}})["op"], "sessions");
  EXPECT_EQ(ask(b, 50, {{"op", "list"}})["op"], "sessions");
  const std::string other = spawn_shell(b, 51, home);
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(ask(b, 52, flow_attach_request(other))["op"], "attached");
  EXPECT_EQ(ask(b, 53, flow_attach_request(stuck[0]))["op"], "attached");
  const auto other_id = *ombrel_config_common::Uuid::parse(other);
  ASSERT_TRUE(b.send(stdin_frame(other_id, "echo ALI''VE-$((6*7))\r")));
  EXPECT_TRUE(read_until_output(b, other, "ALIVE-42"));

  // `kill` ends the stuck program itself.
  EXPECT_EQ(ask(b, 60, {{"op", "kill"}, {"session_id", stuck[0]}})["op"], "ok");
  EXPECT_TRUE(eventually([&] { return gone(pids[0], "sleep"); }, 20000ms)) << "the killed program still runs";

  // SIGTERM: the runner ends, and with it the program still stuck.
  const auto status = harness.terminate(kShutdownGrace);
  ASSERT_TRUE(status) << "the runner did not end within its shutdown grace";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(eventually([&] { return gone(pids[1], "sleep"); }, 5000ms)) << "the stuck program outlived the runner";
}

// A home whose shell is /bin/sh with a plain prompt, made the process's own
// for the in-process runner.
fs::path shell_home(const TempDir& dir) {
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::ofstream(home / ".profile") << "PS1='$ '\nexport PS1\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  return home;
}

// Many links at once, each sending a mix of requests, resizes, input to a
// live `cat` and upload chunks while reading what comes: afterwards every
// link answers a `list`.
TEST(Flow, EveryLinkIsAnsweredAfterAConcurrentLoad) {
  TempDir dir;
  const fs::path home = shell_home(dir);
  TestRunner runner;

  constexpr int kLinks = 12;
  constexpr int kFrames = 400;
  std::atomic<int> answered{0};
  std::vector<std::string> failures(kLinks);
  std::vector<std::thread> threads;
  for (int l = 0; l < kLinks; ++l) {
    threads.emplace_back([&, l] {
      WsClient c(runner.socket());
      const std::string sid = spawn_shell(c, 1, home);
      if (sid.empty()) return void(failures[l] = "spawn");
      const json att = ask(c, 2, flow_attach_request(sid));
      if (att.value("op", "") != "attached") return void(failures[l] = "attach");
      const std::string view = att["view_id"];
      const auto id = *ombrel_config_common::Uuid::parse(sid);
      if (!c.send(stdin_frame(id, "exec cat\r"))) return void(failures[l] = "send");
      const json ready = ask(c, 3, {{"op", "upload_begin"}, {"session_id", sid}, {"filename", "load.bin"},
                                   {"total_len", 4 * 1024 * 1024}});
      const std::string upload = ready.value("upload_id", "");
      const auto upload_id = ombrel_config_common::Uuid::parse(upload);

      std::mt19937 gen(static_cast<unsigned>(l));
      std::uint64_t chunk_seq = 0;
      for (int i = 0; i < kFrames; ++i) {
        std::string frame;
        switch (gen() % 4) {
          case 0:
            frame = control(json{{"op", i % 2 ? "list" : "list_session_types"}, {"id", 100 + i}}.dump());
            break;
          case 1:
            frame = resize_frame(json{{"session_id", sid},
                                      {"view_id", view},
                                      {"cols", 60 + static_cast<int>(gen() % 60)},
                                      {"rows", 20 + static_cast<int>(gen() % 20)}}
                                     .dump());
            break;
          case 2:
            frame = stdin_frame(id, std::string(1 + gen() % 3000, static_cast<char>('a' + gen() % 26)) + "\r");
            break;
          case 3:
            if (upload_id) {
              std::string f(1, static_cast<char>(ombrel_proto::FrameKind::UploadChunk));
              f.append(reinterpret_cast<const char*>(upload_id->bytes.data()), 16);
              for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((chunk_seq >> shift) & 0xff));
              ++chunk_seq;
              f.append(std::string(1 + gen() % 4000, 'u'));
              frame = std::move(f);
            }
            break;
        }
        if (!frame.empty() && !c.send(frame)) return void(failures[l] = "send " + std::to_string(i));
      }
      if (ask(c, 9999, {{"op", "list"}}, 60000ms).value("op", "") == "sessions") ++answered;
      ask(c, 10000, {{"op", "kill"}, {"session_id", sid}});
    });
  }
  for (auto& t : threads) t.join();
  for (int l = 0; l < kLinks; ++l) EXPECT_EQ(failures[l], "") << "link " << l;
  EXPECT_EQ(answered.load(), kLinks);
}

// A view whose client stops reading during a flood: once it reads again it
// can tell it missed pieces, it gets the newest piece (the program has gone
// quiet since), it catches up by re-attaching from the first missing piece,
// and the session's end (`exit`, then the dead `status`) still reaches it.
TEST(Flow, AFloodedViewLearnsOfItsGapAndOfTheEnd) {
  TempDir dir;
  const fs::path home = shell_home(dir);
  TestRunner runner;
  WsClient slow(runner.socket());
  WsClient fast(runner.socket());

  const std::string sid = spawn_shell(fast, 1, home);
  ASSERT_FALSE(sid.empty());
  const std::string sb = id_bytes(sid);
  const auto id = *ombrel_config_common::Uuid::parse(sid);
  const json first_view = ask(slow, 2, flow_attach_request(sid));
  ASSERT_EQ(first_view["op"], "attached");
  ASSERT_EQ(ask(fast, 2, flow_attach_request(sid))["op"], "attached");

  // The slow client reads nothing while the program floods and goes quiet.
  // The flood is larger than the view's queue of full frames (256 × 64 KiB)
  // and the socket's buffers together.
  // The end marker comes alone after a pause and nothing follows it (no
  // prompt while `read` waits), so the newest piece, the one a full queue
  // keeps, holds all of it.
  ASSERT_TRUE(fast.send(stdin_frame(id, "seq 1 4000000; sleep 1; echo END-$((6*7)); read x\r")));
  ASSERT_TRUE(read_until_output(fast, sid, "END-42\r\n", 120000ms));

  // Now it reads: a gap in the sequence numbers, and the end marker.
  std::vector<std::uint64_t> seqs;
  std::string out;
  ASSERT_TRUE(slow.until(
      [&](const Received& m) {
        if (!is_stdout_of(m, sb)) return false;
        seqs.push_back(seq_of(m));
        out += m.bytes.substr(25);
        return out.find("END-42\r\n") != std::string::npos;
      },
      60000ms))
      << "the newest piece never came";
  std::uint64_t first_missing = 0;
  for (std::size_t i = 1; i < seqs.size() && !first_missing; ++i)
    if (seqs[i] != seqs[i - 1] + 1) first_missing = seqs[i - 1] + 1;
  ASSERT_NE(first_missing, 0u) << "the flood fitted; make it larger";

  // Catching up from the first missing piece gives the model's screen.
  const json again = ask(slow, 3, flow_attach_request(sid, first_missing));
  ASSERT_EQ(again["op"], "attached") << again.dump();
  const auto snap = ombrel_config_common::base64_decode(again.value("snapshot_b64", ""));
  ASSERT_TRUE(snap);
  const std::string screen(snap->begin(), snap->end());
  EXPECT_TRUE(screen.find("END-42") != std::string::npos || read_until_output(slow, sid, "END-42", 20000ms));
  // The view that fell behind is let go, as a front end does once it caught
  // up, so the end below is counted for one view.
  ASSERT_EQ(ask(slow, 4, {{"op", "detach"}, {"session_id", sid}, {"view_id", first_view["view_id"]}})["op"], "ok");

  // A second flood, then the program ends while the slow client does not
  // read: the end still reaches it, after the output.
  ASSERT_TRUE(fast.send(stdin_frame(id, "\rseq 1 600000; exit 3\r")));
  auto is_event_named = [&](const Received& m, const char* ev) {
    return is_event(m) && body(m).value("ev", "") == ev && body(m).value("session_id", "") == sid;
  };
  ASSERT_TRUE(fast.until([&](const Received& m) { return is_event_named(m, "exit"); }, 120000ms));
  const std::size_t before = slow.arrived.size();
  ASSERT_TRUE(slow.until([&](const Received& m) { return is_event_named(m, "status") && body(m)["state"] == "dead"; },
                         60000ms))
      << "the end never reached the flooded view";
  int exits = 0;
  for (std::size_t i = before; i < slow.arrived.size(); ++i) {
    const auto& m = slow.arrived[i];
    if (is_event_named(m, "exit")) {
      ++exits;
      EXPECT_EQ(body(m)["code"], 3);
    }
  }
  EXPECT_EQ(exits, 1) << "the dead status came without its exit";
}

}  // namespace
}  // namespace ombrel_runner::test
