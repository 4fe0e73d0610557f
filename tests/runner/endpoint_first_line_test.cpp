// The first line of an endpoint connection, over a real socket served by the
// real listener: its routing by "v", the refusal and bus-answer lines, the
// line limits, the end of the stream as a line's end, and silence.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runner/endpoint/endpoint.hpp"
#include "runner/endpoint/serve_connection.hpp"
#include "support.hpp"

namespace ombrel_runner::endpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs a real listener and endpoint on an io_context driven by one background thread, so the tests
// can talk to it from their own thread with plain blocking socket calls. Each test chooses the
// Dispatch: an empty one has neither a bus nor plugin links, and the bus test fills in call_bus.
// The endpoint is declared after io and dir, so it is destroyed before the context and the folder
// that holds its socket.
struct FirstLineServed {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  test::TempDir dir;
  std::shared_ptr<Endpoint> endpoint;
  std::thread thread;

  explicit FirstLineServed(Dispatch dispatch) {
    auto opened = Listener::open(io.get_executor(), dir / "state");
    if (!opened) ADD_FAILURE() << opened.error();
    endpoint = Endpoint::serve(*opened, std::move(dispatch), dir / "endpoints");
    // The thread starts last, so no handler runs while the listener and the endpoint are still
    // being set up.
    thread = std::thread([this] { io.run(); });
  }
  ~FirstLineServed() {
    work.reset();
    // Dropping the work guard alone would not end run() while the accept loop still waits for a
    // connection; stop() makes it return so that the join can finish.
    io.stop();
    thread.join();
  }
};

int first_line_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes into the zeroed address keeps the terminating zero.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes (then ends the stream when asked) and reads until the
// runner closes; waits at most `limit_ms` for each read.
std::string exchange(const std::string& path, const std::string& bytes, bool end_stream = false,
                     int limit_ms = 20'000) {
  const int fd = first_line_connect(path);
  if (fd < 0) return "(no connection)";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The runner may answer and close before it has taken all the bytes, as with an overlong line.
    // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill the test,
    // and the answer is still read below.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Only the sending half is closed: the runner sees the end of the stream, and its answer can
  // still come back.
  if (end_stream) ::shutdown(fd, SHUT_WR);
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) {
      // The marker keeps a runner that stays open apart from one that closes without a word, which
      // gives an empty string.
      got += "(timeout)";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

const std::string kNotALine = R"({"v":4,"op":"welcome","accepted":false,"reason":"not a line of the endpoint","caps":[]})"
                              "\n";

TEST(EndpointFirstLine, Routing) {
  FirstLineServed s{Dispatch{}};
  const std::string& path = s.endpoint->address;
  struct Case {
    std::string send;
    bool end_stream;
    std::string want;
  };
  // The last two cases sit on either side of the line limit. `{"v":3` is 6 bytes, so 65536 blanks
  // and the brace make 65543 bytes, which is refused; 65528 blanks make 65535 bytes, or 65536 with
  // the newline, which is still routed. The bytes after the first newline ("more") do not change
  // the answer, and the case without a newline needs end_stream to be answered.
  const Case cases[] = {
      {"{\"v\":5}\n", false,
       R"({"v":4,"op":"welcome","accepted":false,"reason":"version 5 is not spoken here","caps":[]})"
       "\n"},
      {"{\"v\":3,\"cap\":\"c\",\"op\":\"list\"}\nmore", false,
       "{\"result\":\"failed\",\"reason\":\"this runner has no message bus\"}\n"},
      {"{\"v\":4,\"op\":\"hello\",\"kind\":\"claude\"}\n", false,
       R"({"v":4,"op":"welcome","accepted":false,"reason":"this runner takes no plugin connections","caps":[]})"
       "\n"},
      {"\n", false, kNotALine},
      {"{\"v\":[7]}", true,
       R"({"v":4,"op":"welcome","accepted":false,"reason":"version 7 is not spoken here","caps":[]})"
       "\n"},
      {"{\"v\":3" + std::string(65536, ' ') + "}\n", false, kNotALine},
      {"{\"v\":3" + std::string(65536 - 8, ' ') + "}\n", false,
       "{\"result\":\"failed\",\"reason\":\"this runner has no message bus\"}\n"},
  };
  // The overlong cases are over 65,000 bytes, so a failure prints just their first 40.
  for (const auto& c : cases) EXPECT_EQ(exchange(path, c.send, c.end_stream), c.want) << c.send.substr(0, 40);
}

TEST(EndpointFirstLine, BusCallsReachTheBusWithTheCallersPid) {
  // Carries the line and the pid from the io thread, where call_bus runs, to the test thread.
  std::promise<std::pair<std::string, std::optional<pid_t>>> seen;
  Dispatch d;
  d.call_bus = [&seen](const std::weak_ptr<bus::Bus>&, std::string line,
                       std::optional<pid_t> pid) -> asio::awaitable<std::optional<ombrel_connector::bus::Answer>> {
    seen.set_value({line, pid});
    co_return ombrel_connector::bus::Answer{ombrel_connector::bus::Answer::Refused{"not called from within the session"}};
  };
  FirstLineServed s{std::move(d)};
  // The outside reference: Python's AF_UNIX client of tools/endpoint-call.py.
  const std::string cmd = std::string(OMBREL_SOURCE_DIR) + "/tools/endpoint-call.py '  {\"v\":3,\"cap\":\"k\",\"op\":\"list\"}' " +
                          s.endpoint->address;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the script and gives its exit status, so a refused call must still end the
    // script with 0.
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_EQ(out, "{\"result\":\"refused\",\"reason\":\"not called from within the session\"}\n");
  auto got = seen.get_future().get();
  // The two blanks in front of the line given to the script are not in what the bus receives.
  EXPECT_EQ(got.first, R"({"v":3,"cap":"k","op":"list"})");
  ASSERT_TRUE(got.second);
  EXPECT_NE(*got.second, ::getpid());  // the Python process
  EXPECT_GT(*got.second, 0);
}

TEST(EndpointFirstLine, SilenceClosesWithoutAByte) {
  FirstLineServed s{Dispatch{}};
  // The 30 s limit must outlast the runner's own patience with a silent peer. An empty result then
  // proves that the runner closed, since a timeout here would read "(timeout)".
  EXPECT_EQ(exchange(s.endpoint->address, "", false, 30'000), "");
}

}  // namespace
}  // namespace ombrel_runner::endpoint
