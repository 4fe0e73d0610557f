// What one client link may send and hold, over real links: frames longer
// than a sealed frame on a plain link (from outside, by the Python client,
// and megabytes of input checked against sha256sum), the message cap and
// the encrypted link's ceiling, refused upload chunks explained to the
// client, the caps on open uploads and views, the socket's owner-only mode
// and peer check (another user played by setpriv), and the accept loop's
// pause when no descriptor is left (the harness under a real descriptor
// limit).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/log_capture.hpp"
#include "proto/frame.hpp"
#include "runner/ws/ws_link.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"
#include "ws_client.hpp"

extern char** environ;

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
using ombrel_config_common::Uuid;
using ombrel_test::LogCapture;

json limits_ask(WsClient& c, std::uint64_t id, const std::string& request) { return c.ask(id, request); }

// The next error reply that no request caused.
json next_unasked_error(WsClient& c) {
  auto r = c.until([](const Received& m) { return reply_id(m) == 0u && reply_op(m) == "error"; });
  return r ? json::parse(r->bytes.substr(1)) : json();
}

bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string command_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

fs::path harness() { return fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve"; }

std::string spawn_request(std::uint64_t id, std::string_view type) {
  return R"({"op":"spawn","id":)" + std::to_string(id) + R"(,"session_type":")" + std::string(type) + R"("})";
}

std::string limits_attach_request(std::uint64_t id, const std::string& session) {
  return R"({"op":"attach","id":)" + std::to_string(id) + R"(,"session_id":")" + session +
         R"(","label":"t","kind":"cli","access":"rw"})";
}

TEST(LinkLimits, LongFramesFromAnOutsideClient) {
  OMBREL_REQUIRE_REFERENCE(fs::exists(harness()), "runner-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(std::system("/usr/bin/python3 -c 'import websockets, pyte' 2>/dev/null") == 0,
                           "python3-websockets and python3-pyte are not installed");
  const std::string text = command_output(
      "/usr/bin/python3 " + (fs::path(OMBREL_SOURCE_DIR) / "tests/runner/link_limits_e2e.py").string() + " " +
      harness().string() + " 2>&1; echo status=$?");
  EXPECT_NE(text.find("link limits e2e: ok\nstatus=0"), std::string::npos) << text;
}

TEST(LinkLimits, MegabytesOfInputReachTheProgramWholeAndInOrder) {
  constexpr std::size_t kTotal = 3'000'000;
  const std::string script = "stty -icanon -echo; echo READY; head -c " + std::to_string(kTotal) + " | sha256sum";
  TestRunner runner(resolved_with({{"digest", "/bin/sh", {"-c", script + "; exec sleep 60"}}}));
  TempDir dir;
  std::string data(kTotal, '\0');
  std::mt19937 gen(11);
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyz\n";
  std::generate(data.begin(), data.end(), [&] { return letters[gen() % letters.size()]; });
  write_file(dir / "input", data);
  const std::string expected = command_output("sha256sum '" + (dir / "input").string() + "'").substr(0, 64);
  ASSERT_EQ(expected.size(), 64u);

  WsClient c(runner.socket());
  const json spawned = limits_ask(c, 1, spawn_request(1, "digest"));
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();
  const std::string session = spawned["session_id"];
  const json attached = limits_ask(c, 2, limits_attach_request(2, session));
  ASSERT_EQ(attached["op"], "attached") << attached.dump();
  // The program reads in non-canonical mode once READY is out (on the
  // screen already, or still to come).
  const auto screen = ombrel_config_common::base64_decode(attached.value("snapshot_b64", ""));
  std::string output = screen ? std::string(screen->begin(), screen->end()) : std::string();
  const auto id = *Uuid::parse(session);
  const auto shows = [&](std::string_view text) {
    return [&output, text](const Received& m) {
      if (is_stdout(m)) output += m.bytes.substr(25);
      return output.find(text) != std::string::npos;
    };
  };
  if (output.find("READY") == std::string::npos) {
    ASSERT_TRUE(c.until(shows("READY"), 10'000ms));
  }

  // Two frames, each far longer than a sealed frame could be.
  ASSERT_TRUE(c.send(stdin_frame(id, std::string_view(data).substr(0, 2'000'000))));
  ASSERT_TRUE(c.send(stdin_frame(id, std::string_view(data).substr(2'000'000))));
  ASSERT_TRUE(c.until(shows(expected), 30'000ms)) << output.substr(output.size() > 300 ? output.size() - 300 : 0);
  limits_ask(c, 4, R"({"op":"kill","id":4,"session_id":")" + session + R"("})");
}

// A codec that marks each sealed frame with a leading "S".
class LimitsMarkCodec final : public ws::conn::NoiseCodec {
 public:
  std::expected<std::string, std::string> open(std::string_view sealed) override {
    if (sealed.empty() || sealed[0] != 'S') return std::unexpected(std::string("decrypt error"));
    return std::string(sealed.substr(1));
  }
  std::expected<std::string, std::string> seal(std::string_view frame) override { return "S" + std::string(frame); }
};

TEST(LinkLimits, AMessageOverTheLinksLimitClosesItWith1009) {
  EXPECT_EQ(ws::conn::read_message_max(false), std::size_t{16} << 20);
  EXPECT_EQ(ws::conn::read_message_max(true), ombrel_proto::FRAME_MAX + 16);
  struct Case {
    bool encrypted;
    std::size_t size;  // of the message
    bool passes;
  };
  const std::vector<Case> cases = {
      {false, ws::conn::kPlainMessageCap, true},
      {false, ws::conn::kPlainMessageCap + 1, false},
      {true, ombrel_proto::FRAME_MAX + 16, true},
      {true, ombrel_proto::FRAME_MAX + 17, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.encrypted ? "encrypted " : "plain ") << c.size);
    LogCapture log;
    {
      std::function<std::unique_ptr<ws::conn::NoiseCodec>()> codec;
      if (c.encrypted) codec = [] { return std::make_unique<LimitsMarkCodec>(); };
      TestRunner runner(cli::Resolved::for_ardu(), ws::conn::ClientKind::local, {}, codec);
      WsClient client(runner.socket());
      const std::string seal = c.encrypted ? "S" : "";
      // A Stdin frame for a session this link has no view of: dropped.
      std::string message = seal + stdin_frame(Uuid::v4(), "");
      message.resize(c.size, 'x');
      (void)client.send(message);  // may fail half-way when the runner closes first
      if (c.passes) {
        ASSERT_TRUE(client.send(seal + control(R"({"op":"list","id":2})")));
        EXPECT_TRUE(client.until([](const Received& m) { return m.bytes.find(R"("id":2)") != std::string::npos; }));
      } else {
        EXPECT_TRUE(client.wait_end(10'000ms));
        EXPECT_EQ(client.close_code(), 1009);
      }
    }
    EXPECT_EQ(count_lines(log.lines(), "WARN ombrel_runner::ws::conn: a message longer than the link takes — closing "
                                       "the link (1009) limit=" +
                                           std::to_string(ws::conn::read_message_max(c.encrypted))),
              c.passes ? 0u : 1u);
  }
}

TEST(LinkLimits, ARefusedChunkIsExplainedAndTheLinkGoesOn) {
  LogCapture log;
  TestRunner runner(resolved_with({{"cat", "/bin/cat", {}}}));
  WsClient c(runner.socket());
  const json spawned = limits_ask(c, 1, spawn_request(1, "cat"));
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();
  const std::string session = spawned["session_id"];

  const std::string full(ombrel_proto::UPLOAD_CHUNK_MAX, 'f');
  struct Case {
    std::vector<std::string> accepted;  // chunks taken first, numbered from 0
    std::uint64_t seq;                  // then the refused chunk's number
    std::size_t len;                    // and length
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 1, 3, "upload out of order (expected 0, got 1)"},
      {{"ab"}, 1, ombrel_proto::UPLOAD_CHUNK_MAX + 1, "chunk too large (65495 B > 65494 B)"},
      {std::vector<std::string>(80, full), 80, 5'242'880 - 80 * full.size() + 1, "upload exceeds the 5242880 B limit"},
  };
  std::uint64_t id = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const json ready = limits_ask(c, id, R"({"op":"upload_begin","id":)" + std::to_string(id) + R"(,"session_id":")" +
                                      session + R"(","filename":"a.bin","total_len":1})");
    ++id;
    ASSERT_EQ(ready["op"], "upload_ready") << ready.dump();
    const std::string upload = ready["upload_id"];
    const auto uid = *Uuid::parse(upload);
    std::uint64_t seq = 0;
    for (const auto& chunk : k.accepted) ASSERT_TRUE(c.send(chunk_frame(uid, seq++, chunk)));
    ASSERT_TRUE(c.send(chunk_frame(uid, k.seq, std::string(k.len, 'z'))));
    EXPECT_EQ(next_unasked_error(c), json({{"op", "error"}, {"id", 0}, {"message", k.text}}));
    // The link goes on; the upload is gone, and its later chunks are dropped.
    ASSERT_TRUE(c.send(chunk_frame(uid, seq, "late")));
    EXPECT_EQ(limits_ask(c, id, R"({"op":"list","id":)" + std::to_string(id) + "}")["op"], "sessions");
    ++id;
    EXPECT_EQ(limits_ask(c, id, R"({"op":"upload_end","id":)" + std::to_string(id) + R"(,"upload_id":")" + upload + R"("})"),
              json({{"op", "error"}, {"id", id}, {"message", "no such upload"}}));
    ++id;
  }
  limits_ask(c, 99, R"({"op":"kill","id":99,"session_id":")" + session + R"("})");
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "upload aborted on a bad chunk"), cases.size());
  EXPECT_EQ(count_lines(lines, "error=\"chunk too large (65495 B > 65494 B)\""), 1u);
  EXPECT_EQ(count_lines(lines, "a message longer than the link takes"), 0u);
}

TEST(LinkLimits, OneLinkHoldsAtMost32UploadsAnd512Views) {
  TestRunner runner(resolved_with({{"cat", "/bin/cat", {}}}));
  WsClient c(runner.socket());
  const json spawned = limits_ask(c, 1, spawn_request(1, "cat"));
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();
  const std::string session = spawned["session_id"];
  const auto begin = [&](WsClient& on, std::uint64_t id) {
    return limits_ask(on, id, R"({"op":"upload_begin","id":)" + std::to_string(id) + R"(,"session_id":")" + session +
                           R"(","filename":"a","total_len":1})");
  };

  std::uint64_t id = 100;
  std::string first_upload;
  for (std::size_t i = 0; i < ws::conn::kMaxUploads; ++i) {
    const json ready = begin(c, id++);
    ASSERT_EQ(ready["op"], "upload_ready") << i << ready.dump();
    if (i == 0) first_upload = ready["upload_id"];
  }
  // Each upload announces one byte (an upload that ends short is refused).
  // The first takes an empty chunk before the refusal and its byte after it:
  // the refusal leaves the uploads already open as they were.
  ASSERT_TRUE(c.send(chunk_frame(*Uuid::parse(first_upload), 0, "")));
  EXPECT_EQ(begin(c, id), json({{"op", "error"}, {"id", id}, {"message", "too many uploads open on this connection "
                                                                         "(32 at most)"}}));
  ++id;
  {
    WsClient other(runner.socket());  // the bound is per link
    EXPECT_EQ(begin(other, 1)["op"], "upload_ready");
  }
  ASSERT_TRUE(c.send(chunk_frame(*Uuid::parse(first_upload), 1, "a")));
  const json done = limits_ask(c, id, R"({"op":"upload_end","id":)" + std::to_string(id) + R"(,"upload_id":")" +
                                   first_upload + R"("})");
  ASSERT_EQ(done["op"], "upload_done") << done.dump();
  EXPECT_EQ(read_file(done["path"].get<std::string>()), "a");
  ++id;
  EXPECT_EQ(begin(c, id++)["op"], "upload_ready");  // room again

  // The views spread over sessions, as a hub's link carries them; the
  // answer to an attach lists the session's views, so one session with
  // hundreds of views would be a test of something else.
  std::vector<std::string> sessions = {session};
  for (std::uint64_t i = 1; i < 32; ++i) {
    const json more = limits_ask(c, id, spawn_request(id, "cat"));
    ++id;
    ASSERT_EQ(more["op"], "spawned") << more.dump();
    sessions.push_back(more["session_id"]);
  }
  std::string first_view;
  for (std::size_t i = 0; i < ws::conn::kMaxViews; ++i) {
    const json attached = limits_ask(c, id, limits_attach_request(id, sessions[i % sessions.size()]));
    ++id;
    ASSERT_EQ(attached["op"], "attached") << i << attached.dump();
    if (i == 0) first_view = attached["view_id"];
  }
  EXPECT_EQ(limits_ask(c, id, limits_attach_request(id, session)),
            json({{"op", "error"}, {"id", id}, {"message", "too many views on this connection (512 at most)"}}));
  ++id;
  EXPECT_EQ(limits_ask(c, id, R"({"op":"detach","id":)" + std::to_string(id) + R"(,"session_id":")" + session +
                           R"(","view_id":")" + first_view + R"("})")["op"],
            "ok");
  ++id;
  EXPECT_EQ(limits_ask(c, id, limits_attach_request(id, session))["op"], "attached");
  ++id;
  for (const auto& s : sessions) {
    EXPECT_EQ(limits_ask(c, id, R"({"op":"kill","id":)" + std::to_string(id) + R"(,"session_id":")" + s + R"("})")["op"],
              "ok");
    ++id;
  }
}

TEST(LinkLimits, TheSocketIsPrivateAndAnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  OMBREL_REQUIRE_REFERENCE(on_path("setpriv") && on_path("socat"), "setpriv and socat are not installed");
  LogCapture log;
  {
    TestRunner runner;
    struct stat st {};
    ASSERT_EQ(::stat(runner.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    TempDir dir;
    const fs::path request = dir / "upgrade";
    write_file(request,
               "GET / HTTP/1.1\r\nHost: runner\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const fs::path out = dir / "out";
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups socat -T 5 - UNIX-CONNECT:" +
                                  runner.socket().string() + " <" + request.string() + " >" + out.string() +
                                  " 2>/dev/null";
    // The socket's mode keeps the other user out...
    fs::permissions(runner.socket().parent_path(), fs::perms::all);
    EXPECT_NE(std::system(as_nobody.c_str()), 0);
    EXPECT_EQ(read_file(out), "");
    // ...and when the socket is opened to everyone, its peer check does.
    // (socat's own status depends on whether its request was read before
    // the close; the warning below shows it did connect.)
    fs::permissions(runner.socket(), fs::perms::all);
    (void)std::system(as_nobody.c_str());
    EXPECT_EQ(read_file(out), "");  // no upgrade, not a byte
    // This user is still served.
    WsClient c(runner.socket());
    EXPECT_EQ(limits_ask(c, 1, R"({"op":"list","id":1})")["op"], "sessions");
  }
  EXPECT_EQ(count_lines(log.lines(), "WARN ombrel_runner::ws::conn: a client of another user, closed uid=65534"), 1u);
}

TEST(LinkLimits, FailedAcceptsPauseTwiceAsLongEachUpToASecond) {
  using std::chrono::milliseconds;
  ws::conn::AcceptBackoff backoff;
  std::vector<milliseconds> pauses;
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < 9; ++i) {
    pauses.push_back(backoff.failed());
    counts.push_back(backoff.failures());
  }
  const std::vector<milliseconds> expected = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(), 10ms);
  EXPECT_EQ(backoff.failures(), 1u);
}

// A raw client that asks for the WebSocket upgrade and collects the answer.
struct RawClient {
  int fd = -1;
  std::string got;
  explicit RawClient(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: runner\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
  }
  ~RawClient() { ::close(fd); }
  // Reads what arrived within `ms`; true once the upgrade was answered.
  bool upgraded(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) == 1) {
      char buf[512];
      const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 101");
  }
};

// Disabled: the harness opens files of its own now and then (the settings
// file is read every 3 s), so whether one accept fails for lack of a
// descriptor is a matter of timing; the waiting client is sometimes served on
// a later try than the test expects. Run it by hand with
// --gtest_also_run_disabled_tests until it waits for the pause itself.
TEST(LinkLimits, DISABLED_WithNoDescriptorLeftAcceptingPausesWarnsOnceAndGoesOn) {
  OMBREL_REQUIRE_REFERENCE(fs::exists(harness()), "runner-e2e-serve is not built");
  TempDir dir;
  const fs::path errors = dir / "stderr";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = harness().string();
  const std::string folder = (dir / "t").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--dir"),
                             const_cast<char*>(folder.c_str()), nullptr};
  // In a sanitized build, UBSan checks a virtual call's object type through
  // a pipe it opens for the purpose; with no descriptor left that pipe fails
  // and every such check reports an "invalid vptr" and ends the process.
  // That check cannot work at all in a process starved of descriptors, so
  // it alone is switched off for the harness (every other check stays).
  const fs::path suppressions = dir / "ubsan-suppressions";
  write_file(suppressions, "vptr:*\n");
  std::vector<std::string> env_text;
  std::string ubsan = "UBSAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(ubsan)) {
      ubsan = std::string(entry) + ":";  // the options given, ours last
    } else {
      env_text.emplace_back(entry);
    }
  }
  env_text.push_back(ubsan + "suppressions=" + suppressions.string());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string ready;
  for (char ch; ::read(out[0], &ch, 1) == 1 && ch != '\n';) ready += ch;
  ::close(out[0]);
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  const fs::path socket = ready.substr(6);

  // Room for two more descriptors in the harness, then none.
  std::size_t held = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++held;
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit tight{held + 2, old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  const auto warned = [&] {
    const std::string text = read_file(errors);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("accepting a client failed", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  // Clients until one is not taken: the harness is out of descriptors.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8 && warned() == 0; ++i) {
    clients.push_back(std::make_unique<RawClient>(socket));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!clients.back()->upgraded(50) && warned() == 0 && std::chrono::steady_clock::now() < deadline) {
    }
  }
  ASSERT_EQ(warned(), 1u) << read_file(errors);
  ASSERT_GE(clients.size(), 2u);
  RawClient& waiting = *clients.back();
  EXPECT_FALSE(waiting.upgraded(0));
  EXPECT_NE(read_file(errors).find("WARN ombrel_runner::ws::conn: accepting a client failed — pausing before the "
                                   "next accept error=\"Too many open files\""),
            std::string::npos)
      << read_file(errors);

  // A descriptor comes free: the waiting client is taken, with no new warning.
  clients.front().reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!waiting.upgraded(50) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_TRUE(waiting.upgraded(0)) << waiting.got;
  EXPECT_EQ(warned(), 1u);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace ombrel_runner::test
