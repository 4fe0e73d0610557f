/*
 * Runs a program once with one argument, captures both of its output streams and uses the text to
 * decide which arguments a command keeps. A lookup resolves the program to a path, then consults a
 * process-wide table keyed by path, modification time and argument. When the table has no usable
 * outcome, one caller runs the program outside the lock while others asking for the same key wait
 * on a condition variable. The child gets its own process group and two pipes, which a single poll
 * loop reads until everything has ended or the deadline passes.
 */
#include "runner/pty/flag_probe.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/posix.hpp"
#include "runner/log.hpp"
#include "runner/pty/child_env.hpp"
#include "runner/pty/process.hpp"
#include "common/text.hpp"

namespace ombrel_runner::flag_probe {

namespace {

namespace posix = ombrel_config_common::posix;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);
// Counted from the start of the call that ran the probe, not from its failure: a call at second 0
// that times out at second 10 is retried from second 60.
constexpr auto kRetryAfter = std::chrono::seconds(60);

struct Key {
  std::string path;
  // None when stat failed for a reason other than a missing file. A replaced program file normally
  // has a new time, which makes a new key and so a new probe.
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  std::string arg;
  friend auto operator<=>(const Key&, const Key&) = default;
};

struct Outcome {
  std::optional<std::string> answer;  // set: answered
  Clock::time_point failed_until{};
};

struct Probes {
  std::mutex mutex;
  std::condition_variable done;
  std::map<Key, Outcome> outcomes;
  // Keys that a caller is probing right now; others wanting the same key wait for `done`. Guarded
  // by `mutex`, like the outcomes.
  std::set<Key> in_flight;
};

Probes& probes() {
  static Probes* p = new Probes;  // lives as long as the process
  return *p;
}

void log_probe(std::string_view message, const std::string& path, std::string_view arg) {
  log::warn(log::kFlagProbe, message, {{"path", path}, {"arg", std::string(arg)}});
}

// Reads what is there now; false at end of file or on an error other than
// "nothing yet". Bytes past the cap are read and dropped.
bool read_some(int fd, std::vector<char>& into) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    // With 1,048,000 bytes kept the room is 576, so a read of 16,384 bytes adds 576 and drops the
    // rest; the pipe still drains, so a full buffer here does not block the program.
    const std::size_t room = kProbeCap > into.size() ? kProbeCap - into.size() : 0;
    into.insert(into.end(), chunk, chunk + std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
}

// Ends the program's whole process group and reaps the program. Called
// while the program is not reaped yet, so its pid (the group's id) is still
// ours.
void end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  posix::wait_child(pid);
}

// Runs the program once; none on any failure (logged).
std::optional<std::string> run_probe(const std::string& path, std::string_view arg) {
  auto out = posix::make_pipe();
  auto err = posix::make_pipe();
  if (!out || !err) {
    log_probe("the program would not start", path, arg);
    return std::nullopt;
  }

  auto env = pty::CommandEnv::inherited();
  env.remove_var("OMBREL_ENROLL_KEY");
  env.remove_var("OMBREL_RUNNER_SECRET");
  // Taken after the removals, so the child does not get those two variables. envp points into
  // these strings, which must stay unchanged until the start.
  std::vector<std::string> env_strings = env.entries();
  std::vector<std::string> argv_strings{path, std::string(arg)};
  auto envp = pty::c_strings(env_strings);
  auto argv = pty::c_strings(argv_strings);

  // Its own process group (so that what it starts ends with it), standard
  // input from /dev/null, standard output and error into the pipes.
  const posix::ChildSetup setup{.group = posix::ChildSetup::Group::Own,
                                .stdio = {posix::ChildSetup::kNullDevice, out->write.get(), err->write.get()}};
  const auto started = posix::start_program(argv[0], argv.data(), envp.data(), setup);
  // The runner's own write ends must go, or the pipes would never reach their end and the loop
  // below would run to its deadline.
  out->write.reset();
  err->write.reset();
  if (!started) {
    log_probe("the program would not start", path, arg);
    return std::nullopt;
  }
  const pid_t pid = *started;
  const posix::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    end_group(pid);
    log_probe("the program did not finish in time", path, arg);
    return std::nullopt;
  }
  // read_some reads until nothing is ready; on a blocking pipe it would hang there while the other
  // pipe fills and the deadline passes.
  for (const int fd : {out->read.get(), err->read.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // One loop reads both pipes and watches for the program's end; once it
  // has ended its group goes too, and the pipes are read to their end.
  auto out_bytes = std::optional<std::vector<char>>(std::in_place);
  auto err_bytes = std::optional<std::vector<char>>(std::in_place);
  bool out_open = true, err_open = true, running = true;
  const auto deadline = Clock::now() + kDeadline;
  while (running || out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // poll skips a negative descriptor and leaves its revents zero, so finished sources drop out
    // without shifting the others' places.
    pollfd fds[3] = {{out_open ? out->read.get() : -1, POLLIN, 0},
                     {err_open ? err->read.get() : -1, POLLIN, 0},
                     {running ? pidfd.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) out_open = read_some(out->read.get(), *out_bytes);
    if (fds[1].revents) err_open = read_some(err->read.get(), *err_bytes);
    if (fds[2].revents) {
      running = false;
      // The pidfd reports the end before the program is reaped, so the group id is still valid.
      // Killing what is left of the group closes its pipe ends and lets the reads finish.
      end_group(pid);
    }
  }
  if (running) {
    end_group(pid);
    log_probe("the program did not finish in time", path, arg);
    return std::nullopt;
  }
  if (out_open || err_open) {
    // Something outside its group kept a pipe open past the deadline.
    log_probe("the program did not finish in time", path, arg);
    return std::nullopt;
  }
  // The exit status is not looked at: a program that fails but prints something has answered.
  if (out_bytes->empty() && err_bytes->empty()) {
    log_probe("the program printed nothing", path, arg);
    return std::nullopt;
  }
  std::string text = ombrel_config_common::lossy_utf8(std::string_view(out_bytes->data(), out_bytes->size()));
  // Keeps the last word of standard output apart from the first word of standard error when
  // help_lists splits the text.
  text += '\n';
  text += ombrel_config_common::lossy_utf8(std::string_view(err_bytes->data(), err_bytes->size()));
  return text;
}

}  // namespace

std::vector<char> probe_thread(int fd, std::size_t cap) {
  std::vector<char> buffer;
  if (fd < 0) return buffer;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = cap > buffer.size() ? cap - buffer.size() : 0;
    buffer.insert(buffer.end(), chunk, chunk + std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return buffer;
}

std::optional<std::string> program_says(std::string_view program, std::string_view arg) {
  std::optional<std::string> search;
  if (const char* p = std::getenv("PATH")) search = p;
  const auto path = pty::find_program(program, search);
  if (!path) return std::nullopt;
  Key key{*path, std::nullopt, std::string(arg)};
  struct stat st {};
  const bool found = ::stat(path->c_str(), &st) == 0;
  if (!found && errno == ENOENT) return std::nullopt;  // not there: no answer, nothing logged
  if (found) key.mtime = std::pair{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                              static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  const auto start = Clock::now();
  auto& p = probes();

  // Called with the mutex held. True means the caller can return at once, with `answer` set or,
  // after a recent failure, empty. The time compared is the caller's start, so one that waited for
  // a failing probe shares that failure instead of running its own.
  auto known = [&](std::optional<std::string>& answer) {
    auto it = p.outcomes.find(key);
    if (it == p.outcomes.end()) return false;
    if (it->second.answer) {
      answer = it->second.answer;
      return true;
    }
    if (it->second.failed_until > start) return true;  // answer stays none
    return false;
  };

  {
    std::unique_lock lock(p.mutex);
    while (true) {
      std::optional<std::string> answer;
      if (known(answer)) return answer;
      if (!p.in_flight.contains(key)) break;
      // notify_all wakes the waiters of every key, so the loop looks up its own again.
      p.done.wait(lock);
    }
    p.in_flight.insert(key);
  }

  std::optional<std::string> answer;
  try {
    answer = run_probe(*path, arg);
  } catch (...) {
    // An exception counts as a failure: leaving without erasing the key from in_flight would make
    // later callers wait for it forever.
    answer.reset();
  }
  {
    std::lock_guard lock(p.mutex);
    Outcome outcome;
    if (answer)
      outcome.answer = answer;
    else
      outcome.failed_until = start + kRetryAfter;
    p.outcomes[key] = std::move(outcome);
    p.in_flight.erase(key);
  }
  p.done.notify_all();
  return answer;
}

bool help_lists(std::string_view help, std::string_view flag) {
  // The length of the separator at i, or 0.
  auto sep = [&](std::size_t i) -> std::size_t {
    const char c = help[i];
    if (c == ',' || c == '<' || c == '=' || c == '>' || c == '[' || c == ']') return 1;
    const auto ch = ombrel_config_common::decode_utf8(help, i);
    return ch.valid && ombrel_config_common::is_white_space(ch.code_point) ? ch.length : 0;
  };
  std::size_t i = 0;
  while (i < help.size()) {
    std::size_t n;
    while (i < help.size() && (n = sep(i)) != 0) i += n;
    std::size_t j = i;
    while (j < help.size() && sep(j) == 0) ++j;
    // The whole word has to match: "--no-daemonize" does not list "--no-daemon", while
    // "--color[=WHEN]" gives the words "--color" and "WHEN".
    if (j > i && help.substr(i, j - i) == flag) return true;
    i = j;
  }
  return false;
}

bool program_knows(std::string_view program, std::string_view flag) {
  auto help = program_says(program, "--help");
  return help && help_lists(*help, flag);
}

bool keep_known(std::string_view program, std::string_view arg) {
  if (arg != "--no-daemon") return true;
  // A probe without an answer also counts as not knowing the flag, so the flag is dropped then
  // too.
  if (program_knows(program, arg)) return true;
  log::warn(log::kFlagProbe,
            "the program does not know this flag, starting it without; updating it fixes that (#74)",
            {{"program", std::string(program)}, {"flag", std::string(arg)}});
  return false;
}

std::vector<std::string> keep_known_args(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  kept.reserve(args.size());
  for (const auto& a : args)
    if (keep_known(program, a)) kept.push_back(a);
  return kept;
}

}  // namespace ombrel_runner::flag_probe
