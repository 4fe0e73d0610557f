// The endpoint's socket and endpoint file: where the socket goes, the sweep
// of sockets left by runners that are gone, the private bind, the endpoint
// file's text, mode and sweep, and "endpoint: listening".
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "connector/address.hpp"
#include "runner/endpoint/endpoint.hpp"
#include "runner/endpoint/listener.hpp"
#include "support.hpp"

namespace ombrel_runner::endpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace address = ombrel_connector::address;

// Gives a listener an executor that is being run for the whole test. The thread is declared last
// because its initialiser calls io.run() at once, when io and the work guard must already exist;
// the guard keeps run() from returning while nothing is pending.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself and not at a link's target. A path that cannot be read gives
  // 0, which matches none of the modes expected here.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits, so a socket or a file of mode 0600 compares equal to 0600.
  return st.st_mode & 07777;
}

// Binds a socket file at `path` in a child that then exits: a socket whose
// runner is gone. Gives the child's pid.
pid_t stale_socket_of_a_gone_process(const fs::path& dir, const std::string& id = "0123456789abcdef") {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // The child puts its own pid in the name, the one that is gone once it has exited.
    const std::string path = (dir / ("ombrel-endpoint-" + std::to_string(::getpid()) + "-" + id + ".sock")).string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::_exit(0);
  }
  ::close(pipe_fd[0]);
  ::close(pipe_fd[1]);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so its pid no longer names even a zombie, while the socket file
  // stays: closing a bound Unix socket does not unlink its path.
  return child;
}

// Leaves a socket file with no process listening on it, so only the name can tell the sweep
// whether to keep it.
void bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

TEST(EndpointListener, Candidates) {
  const std::string name = "ombrel-endpoint-1-0123456789abcdef.sock";  // 39 bytes
  const std::string long_dir = "/" + std::string(70, 'x');                // 71 + 1 + 39 = 111 bytes
  struct Case {
    std::optional<fs::path> given;
    fs::path temp;
    std::vector<std::string> want;
  };
  // Candidates come in the order given folder, temp folder, /tmp. A path that is too long (111
  // bytes), relative or with a "." component is left out, and a folder named twice, such as "/tmp"
  // and "/tmp/", appears once.
  const Case cases[] = {
      {fs::path("/run/a"), "/var/tmp", {"/run/a/" + name, "/var/tmp/" + name, "/tmp/" + name}},
      {fs::path(long_dir), "/var/tmp", {"/var/tmp/" + name, "/tmp/" + name}},
      {fs::path("/tmp"), "/tmp/", {"/tmp/" + name}},
      {std::nullopt, "relative", {"/tmp/" + name}},
      {fs::path("/a/./b"), "/tmp", {"/tmp/" + name}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : socket_candidates(c.given, c.temp, name)) got.push_back(p.string());
    EXPECT_EQ(got, c.want) << (c.given ? c.given->string() : "(none)") << " " << c.temp;
  }
  // 103 bytes pass, 104 do not.
  const std::string dir103 = "/" + std::string(103 - 1 - 1 - name.size(), 'y');
  // The folder is a slash and 62 letters; with the joining slash and the 39 bytes of the name that
  // makes 103.
  EXPECT_EQ(socket_candidates(fs::path(dir103), "/tmp", name).front().string().size(), 103u);
  const std::string dir104 = dir103 + "y";
  // One byte more drops the given folder, and the temp folder and the fallback are both /tmp, so
  // one candidate is left.
  EXPECT_EQ(socket_candidates(fs::path(dir104), "/tmp", name).size(), 1u);
}

TEST(EndpointListener, SweepRemovesOnlySocketsOfGoneRunners) {
  test::TempDir dir;
  const pid_t gone = stale_socket_of_a_gone_process(dir.path());
  ASSERT_GT(gone, 0);
  const fs::path gone_sock = dir / ("ombrel-endpoint-" + std::to_string(gone) + "-0123456789abcdef.sock");
  // Without this check the test would also pass if the child had never made its socket, since the
  // sweep is judged by the file's absence.
  ASSERT_TRUE(fs::is_socket(gone_sock));
  const std::string g = std::to_string(gone);
  // Each name breaks one condition for removal: the pid must be a number, belong to no live
  // process and not be our own, and the id must be non-empty hex. The parent's pid serves as one
  // that is surely alive.
  const std::string kept_names[] = {
      "ombrel-endpoint-" + std::to_string(::getppid()) + "-abc.sock",  // alive
      "ombrel-endpoint-" + std::to_string(::getpid()) + "-abc.sock",   // our own
      "ombrel-endpoint-" + g + "-abz.sock",                            // not hex
      "ombrel-endpoint--abc.sock",                                     // no pid
      "ombrel-endpoint-" + g + "-.sock",                               // no id
      "ombrel-endpoint-x" + g + "-ab.sock",                            // not a number
  };
  for (const auto& n : kept_names) bind_socket(dir / n);
  // These two have names that would be swept, with a gone pid and a hex id, so only their file
  // type protects them.
  test::write_file(dir / ("ombrel-endpoint-" + g + "-abcd.sock"), "a regular file");
  fs::create_directory(dir / ("ombrel-endpoint-" + g + "-abce.sock"));
  bind_socket(dir / ("ombrel-endpoint-+" + g + "-ABCDEF.sock"));  // gone, with a sign and upper case

  sweep_stale_sockets(dir.path(), ::getpid());
  EXPECT_FALSE(fs::exists(gone_sock));
  EXPECT_FALSE(fs::exists(dir / ("ombrel-endpoint-+" + g + "-ABCDEF.sock")));
  for (const auto& n : kept_names) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_regular_file(dir / ("ombrel-endpoint-" + g + "-abcd.sock")));
  EXPECT_TRUE(fs::is_directory(dir / ("ombrel-endpoint-" + g + "-abce.sock")));
}

TEST(EndpointListener, OpensAPrivateSocketInTheGivenFolder) {
  Loop loop;
  test::TempDir dir;
  const fs::path root = dir / "state";
  const pid_t gone = stale_socket_of_a_gone_process(dir.path());  // not in root: not swept from there
  fs::create_directories(root);
  // This one lies in the folder being opened, under another id, and must be gone after open:
  // opening a listener sweeps its folder too.
  const pid_t gone_here = stale_socket_of_a_gone_process(root, "fedcba9876543210");
  auto opened = Listener::open(loop.io.get_executor(), root);
  ASSERT_TRUE(opened) << opened.error();
  const fs::path path = (*opened)->path();
  EXPECT_EQ(path.parent_path(), root);
  const std::string name = path.filename().string();
  const std::string prefix = "ombrel-endpoint-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // The 5 is the length of ".sock", so what remains between prefix and suffix is the id alone.
  const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - 5);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(root / ("ombrel-endpoint-" + std::to_string(gone_here) + "-fedcba9876543210.sock")));
  EXPECT_TRUE(fs::exists(dir / ("ombrel-endpoint-" + std::to_string(gone) + "-0123456789abcdef.sock")));

  // A folder that cannot be made stops the search.
  test::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so making the folder fails even for
  // root, which a permission bit would not ensure.
  auto refused = Listener::open(loop.io.get_executor(), dir / "file" / "sub");
  ASSERT_FALSE(refused);
}

TEST(EndpointListener, ServeWritesTheEndpointFileAndLogs) {
  Loop loop;
  test::TempDir dir;
  // Set up before anything is served, since the "listening" lines are logged at info while
  // serving.
  ombrel_test::LogCapture log("info");
  const fs::path endpoints = dir / "home/.ombrel/endpoints";
  fs::create_directories(endpoints);
  // Left-overs: a gone runner's file (removed), a live one's (kept), one named
  // for another pid than it holds (neither taken nor removed), and an old
  // file of our own pid (replaced).
  const pid_t gone = stale_socket_of_a_gone_process(dir.path());
  // The address is never connected to; these left-overs are judged by the pid in the name and the
  // pid in the text.
  const auto file_of = [](std::uint32_t pid) { return address::EndpointFile{"/x.sock", pid, 1}; };
  test::write_file(endpoints / address::file_name(gone), address::to_text(file_of(gone)));
  test::write_file(endpoints / address::file_name(1), address::to_text(file_of(1)));
  test::write_file(endpoints / address::file_name(7), address::to_text(file_of(gone)));
  test::write_file(endpoints / address::file_name(::getpid()), address::to_text(file_of(::getpid())));
  // Three of the four count: the gone runner's, pid 1's and our own. The one named for pid 7 holds
  // another pid and is not taken.
  EXPECT_EQ(address::endpoint_files(endpoints).size(), 3u);

  auto opened = Listener::open(loop.io.get_executor(), dir / "state");
  ASSERT_TRUE(opened) << opened.error();
  auto links = std::make_shared<link::Links>();
  // There is no bus but there are links, and it is the links that make serve publish a file.
  auto ep = Endpoint::serve(*opened, Dispatch::joined(nullptr, links), endpoints);
  ASSERT_TRUE(ep->published);
  const fs::path file = endpoints / address::file_name(::getpid());
  EXPECT_EQ(ep->published->path(), file);
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = address::from_text(test::read_file(file));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->address, (*opened)->path());
  EXPECT_EQ(read->pid, static_cast<std::uint32_t>(::getpid()));
  // A lower bound of 1.7 trillion shows that the value is in milliseconds since the epoch; in
  // seconds it would be about a thousand times smaller.
  EXPECT_GT(read->started_ms, 1'700'000'000'000);
  // Pins the exact text: the key order, the spelling of startedMs, no blanks and no newline at the
  // end.
  EXPECT_EQ(test::read_file(file), R"({"address":")" + read->address + R"(","pid":)" + std::to_string(::getpid()) +
                                       R"(,"startedMs":)" + std::to_string(read->started_ms) + "}");
  EXPECT_FALSE(fs::exists(endpoints / address::file_name(gone)));
  EXPECT_TRUE(fs::exists(endpoints / address::file_name(1)));
  EXPECT_TRUE(fs::exists(endpoints / address::file_name(7)));

  // Without links no file; dropping the endpoint removes its file.
  auto bare = Listener::open(loop.io.get_executor(), dir / "state2");
  ASSERT_TRUE(bare);
  auto ep2 = Endpoint::serve(*bare, Dispatch{}, dir / "other");
  EXPECT_FALSE(ep2->published);
  EXPECT_FALSE(fs::exists(dir / "other"));
  // This is the last reference to the endpoint, so its file must be gone as soon as reset returns,
  // while the loop is still running.
  ep.reset();
  EXPECT_FALSE(fs::exists(file));

  const auto lines = log.lines();
  int with_link = 0, without = 0;
  for (const auto& l : lines) {
    // The socket path in the line tells the two endpoints apart, as both log into the same
    // capture.
    if (l.find("endpoint: listening endpoint=\"" + (*opened)->path() + "\" bus=false link=true") != std::string::npos)
      ++with_link;
    if (l.find("endpoint: listening endpoint=\"" + (*bare)->path() + "\" bus=false link=false") != std::string::npos)
      ++without;
  }
  EXPECT_EQ(with_link, 1);
  EXPECT_EQ(without, 1);
}

TEST(EndpointListener, EndpointFileText) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are ignored and a negative start time reads, but a missing or repeated field is
  // an error. Only the start of the message is compared, so what follows it is not pinned.
  const Case cases[] = {
      {R"({"address":"/a","pid":3,"startedMs":-1,"extra":[1]})", ""},
      {R"({"address":"/a","pid":3})", "missing field `startedMs`"},
      {R"({"address":"/a","address":"/b","pid":3,"startedMs":1})", "duplicate field `address`"},
  };
  for (const auto& c : cases) {
    auto r = address::from_text(c.text);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.text;
    else
      EXPECT_TRUE(!r && r.error().starts_with(c.error)) << c.text << " → " << (r ? "read" : r.error());
  }
  // A local socket is an absolute path in plain form that ends in a name: no doubled or trailing
  // slash and no "." or ".." component.
  const std::pair<const char*, bool> sockets[] = {{"/a", true},   {"/a/b.sock", true}, {"/", false},
                                                  {"a/b", false}, {"//a", false},      {"/a/", false},
                                                  {"/a/./b", false}, {"/a/../b", false}, {"", false}};
  for (const auto& [text, want] : sockets) EXPECT_EQ(address::is_local_socket(text), want) << text;
}

}  // namespace
}  // namespace ombrel_runner::endpoint
