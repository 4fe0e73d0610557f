#include "platform/child_run.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async/serialized.hpp"
#include "common/posix.hpp"

namespace ombrel_platform::child_run {

namespace {

namespace asio = boost::asio;
namespace posix = ombrel_config_common::posix;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Failure start_failure(int error) { return Failure{Failure::Kind::Start, error, std::strerror(error)}; }

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The program's group: killed and the program reaped when the run ends in
// any way, once.
struct Group {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  // The program has ended (or must end now): everything in its group goes,
  // then the program is reaped, then whatever of the group was handed to us.
  void end() {
    if (pid < 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (const auto s = posix::wait_child(pid)) status = *s;
    reaped = true;
    // Only when this process is a child subreaper can members of the group
    // be its children now; every one of them was killed above.
    for (;;) {
      const pid_t got = ::waitpid(-pid, nullptr, 0);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      break;
    }
  }
  ~Group() { end(); }
};

asio::awaitable<void> read_into(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t cap) {
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kTuple);
    if (n > 0 && into.size() < cap) into.append(chunk, std::min(n, cap - into.size()));
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

asio::awaitable<void> write_from(std::optional<asio::posix::stream_descriptor>& pipe, const std::string& bytes) {
  if (!pipe) co_return;
  co_await asio::async_write(*pipe, asio::buffer(bytes), kTuple);
  boost::system::error_code ignored;
  pipe->close(ignored);
}

asio::awaitable<void> wait_end(asio::posix::stream_descriptor& pidfd, Group& group) {
  for (;;) {
    auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    if (ec) co_return;
    // The reactor can report a descriptor ready that is not (a readiness
    // left from an earlier descriptor of the same number): the program is
    // killed only once it has really ended, never while it still runs.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(group.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      continue;
    group.end();
    co_return;
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

asio::awaitable<std::expected<Ended, Failure>> run(Spec spec, std::chrono::steady_clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);

  bool nul = holds_nul(spec.path) || (spec.cwd && holds_nul(*spec.cwd));
  for (const auto& a : spec.argv) nul = nul || holds_nul(a);
  for (const auto& e : spec.env) nul = nul || holds_nul(e);
  if (nul) co_return std::unexpected(Failure{Failure::Kind::Start, EINVAL, "an argument holds a NUL byte"});
  if (spec.input) ignore_sigpipe();

  auto err = posix::make_pipe();
  if (!err) co_return std::unexpected(start_failure(err.error()));
  auto out = posix::make_pipe();
  if (!out) co_return std::unexpected(start_failure(out.error()));
  std::expected<posix::Pipe, int> in = std::unexpected(0);
  if (spec.input) {
    in = posix::make_pipe();
    if (!in) co_return std::unexpected(start_failure(in.error()));
  }

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : spec.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const posix::ChildSetup setup{
      .group = posix::ChildSetup::Group::Own,
      .stdio = {in ? in->read.get() : posix::ChildSetup::kNullDevice, out->write.get(), err->write.get()},
      .cwd = spec.cwd ? spec.cwd->c_str() : nullptr};
  const auto started = posix::start_program(spec.path.c_str(), argv.data(), envp.data(), setup);
  if (!started) co_return std::unexpected(start_failure(started.error()));
  const pid_t pid = *started;

  Group group;
  group.pid = pid;
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();

  const int pidfd_raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_raw < 0) {
    const int e = errno;
    group.end();
    co_return std::unexpected(start_failure(e));
  }
  asio::posix::stream_descriptor pidfd(ex, pidfd_raw);
  asio::posix::stream_descriptor err_pipe(ex, err->read.release());
  asio::posix::stream_descriptor out_pipe(ex, out->read.release());
  std::optional<asio::posix::stream_descriptor> in_pipe;
  if (in) in_pipe.emplace(ex, in->write.release());

  Ended ended;
  const std::string input = spec.input.value_or(std::string());
  co_await ombrel_config_common::async::serialized((read_into(err_pipe, ended.err, spec.stderr_cap) &&
                                                    read_into(out_pipe, ended.out, spec.stdout_cap) &&
                                                    write_from(in_pipe, input) && wait_end(pidfd, group)) ||
                                                   timer.async_wait(kTuple));
  if (!group.reaped) {
    group.end();
    co_return std::unexpected(Failure{Failure::Kind::TimedOut, 0, {}});
  }
  // The program ended; a pipe still held by something outside its group
  // is let go at the limit with what it gave.
  ended.raw_status = group.status;
  co_return ended;
}

}  // namespace ombrel_platform::child_run
