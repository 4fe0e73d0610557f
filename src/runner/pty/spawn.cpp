#include "runner/pty/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/posix.hpp"
#include "runner/pty/flag_probe.hpp"
#include "runner/pty/child_env.hpp"
#include "runner/pty/process.hpp"

namespace ombrel_runner::pty {

namespace {

std::string os_text(int err) { return std::strerror(err); }

namespace posix = ombrel_config_common::posix;
using posix::Fd;

class MasterResizer final : public Resizer {
 public:
  explicit MasterResizer(Fd master) : master_(std::move(master)) {}
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_.get(), TIOCSWINSZ, &ws);  // an error changes nothing
  }

 private:
  Fd master_;
};

// Starts a detached thread with a 2 MiB stack and a name of at most 15
// characters (the kernel's limit). The body owns whatever it captured.
template <typename Body>
std::optional<std::string> start_thread(const char* name, Body body) {
  auto* boxed = new Body(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Body> b(static_cast<Body*>(arg));
        (*b)();
        return nullptr;
      },
      boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    return os_text(rc);
  }
  pthread_setname_np(thread, name);
  return std::nullopt;
}

// One chunk holds what the terminal has ready: the master does not block,
// so the reader reads until the terminal has nothing more (or a frame's
// worth is in), and waits in `poll` only when it has nothing at all. A flood
// then costs one chunk, one frame and one hand-off per 64 KiB instead of per
// kernel read (a terminal gives at most 4 KiB a read), and one system call
// per read. Room for a frame's header is left in front, so the frame can be
// built where the bytes were read.
void reader_main(Fd reader, std::shared_ptr<detail::OutputQueue> queue) {
  const int fd = reader.get();
  std::string buffer;
  bool end = false;
  while (!end) {
    // The callbacks below return the length they were asked for, never the
    // one they are handed: this standard library hands the capacity.
    if (buffer.size() != kChunkRoom + kChunkMax)
      buffer.resize_and_overwrite(kChunkRoom + kChunkMax, [](char*, std::size_t) { return kChunkRoom + kChunkMax; });
    char* const into = buffer.data() + kChunkRoom;
    std::size_t got = 0;
    while (got < kChunkMax) {
      const ssize_t n = ::read(fd, into + got, kChunkMax - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (got > 0) break;  // what is here goes now
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
          end = true;
          break;
        }
        continue;
      }
      // End of file, or EIO once the last holder of the terminal's other end
      // closed it (after every byte it wrote was read): what was read goes
      // first.
      end = true;
      break;
    }
    if (got == 0) break;
    Chunk chunk;
    if (got >= kChunkMax / 2) {
      // A full buffer goes as it is; the next read gets a fresh one.
      buffer.resize(kChunkRoom + got);
      chunk = Chunk::with_room(std::move(buffer), kChunkRoom);
      buffer = std::string();
    } else {
      // A small read is copied into a buffer of its size (the ring keeps
      // many of them) and the large one is used again.
      std::string exact;
      exact.resize_and_overwrite(kChunkRoom + got, [&](char* p, std::size_t) {
        std::memcpy(p + kChunkRoom, into, got);
        return kChunkRoom + got;
      });
      chunk = Chunk::with_room(std::move(exact), kChunkRoom);
    }
    if (!queue->put(std::move(chunk))) break;
  }
  buffer = std::string();
  queue->writer_end();
}

void control_main(std::unique_ptr<Resizer> resizer, Fd writer, std::shared_ptr<Killer> killer,
                  std::shared_ptr<detail::ControlQueue> queue) {
  while (auto message = queue->take()) {
    bool end = false;
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Write>) {
            // A pseudo-terminal has nothing to flush past the write itself.
            // The master does not block: while the program does not read its
            // input, the write waits for room.
            if (posix::write_all(writer.get(), m.bytes)) end = true;
            queue->written(m.bytes.size());
          } else if constexpr (std::is_same_v<M, Resize>) {
            resizer->resize(m.cols, m.rows);
          } else if constexpr (std::is_same_v<M, Terminate>) {
            const bool sent = killer->terminate();
            if (m.reply) m.reply(sent);
          } else if constexpr (std::is_same_v<M, Kill>) {
            killer->kill();
          } else if constexpr (std::is_same_v<M, KillOutright>) {
            killer->kill_outright();
          } else if constexpr (std::is_same_v<M, Release>) {
            killer->release();
          } else if constexpr (std::is_same_v<M, Exited>) {
            end = true;
          }
        },
        *message);
    if (end) break;
  }
  writer.reset();
  resizer.reset();
  queue->receiver_end();
  killer.reset();
}

ExitStatus exit_status_of(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return {static_cast<std::uint32_t>(code), code == 0};
  }
  if (WIFSIGNALED(status)) return {static_cast<std::uint32_t>(128 + WTERMSIG(status)), false};
  return {0xFFFFFFFFu, false};
}

void reaper_main(pid_t pid, std::shared_ptr<ChildLife> life, std::weak_ptr<ExitWatch> watch, ControlSender control) {
  // Wait without reaping, mark the child dead under the killer's lock, then
  // reap: a signal sent under that lock can never reach a recycled id.
  ExitStatus result{0xFFFFFFFFu, false};
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  {
    std::lock_guard lock(life->mutex);
    life->dead = true;
    if (const auto status = posix::wait_child(pid)) result = exit_status_of(*status);
  }
  if (auto w = watch.lock()) {
    w->set(result);
    w->close();
  }
  control.send_blocking(Exited{});
}

}  // namespace

std::expected<Pty, std::string> spawn(const PtyLaunch& launch, boost::asio::any_io_executor executor,
                                      std::shared_ptr<Doorbell> bell) {
  // Flags an older program does not know are left out.
  std::vector<std::string> args = flag_probe::keep_known_args(launch.program, launch.args);

  // The pseudo-terminal pair, sized before the child sees it.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(fmt::format("openpty: {}", os_text(errno)));
  // Non-blocking for the reader and the writer alike (they share the
  // master's open file, and with it this flag): each waits in `poll`.
  if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0)
    return std::unexpected(fmt::format("openpty: {}", os_text(errno)));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::unexpected(fmt::format("openpty: {}", os_text(errno)));
  char slave_name[128];
  if (int rc = ::ptsname_r(master.get(), slave_name, sizeof slave_name); rc != 0)
    return std::unexpected(fmt::format("openpty: {}", os_text(rc)));
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(fmt::format("openpty: {}", os_text(errno)));
  {
    winsize ws{};
    ws.ws_row = launch.rows;
    ws.ws_col = launch.cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
      return std::unexpected(fmt::format("openpty: {}", os_text(errno)));
  }

  // The command, its environment and the record of how it was launched.
  CommandEnv env = CommandEnv::inherited();
  RecordingEnv recording(env);
  prepare_pty_env(recording, launch.env);
  LaunchRecord record{kRunnerVersion, launch.program, args, launch_record::fingerprint(recording.changes()), false};

  // The child: looked up on its own PATH, a new session with the terminal
  // as its controlling terminal, the working folder entered, every other
  // descriptor closed. A failed step or exec comes back as its errno.
  const auto program = find_program(launch.program, env.get_var("PATH"));
  if (!program) return std::unexpected(fmt::format("spawn_command: {}", os_text(ENOENT)));
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(launch.program);
  for (const auto& a : args) argv_strings.push_back(a);
  std::vector<std::string> env_strings = env.entries();
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);
  const std::string cwd = launch.cwd.value_or(std::string());
  const bool has_cwd = launch.cwd.has_value();

  const posix::ChildSetup setup{.group = posix::ChildSetup::Group::Session,
                                .terminal = slave_name,
                                .cwd = has_cwd ? cwd.c_str() : nullptr};
  const auto started = posix::start_program(program->c_str(), argv.data(), envp.data(), setup);
  slave.reset();  // released right after the spawn, success or not
  if (!started) return std::unexpected(fmt::format("spawn_command: {}", os_text(started.error())));
  const pid_t pid = *started;

  auto life = std::make_shared<ChildLife>();
  // Once the child exists, every failure below must not leave it behind.
  auto abandon = [&](std::string text) -> std::expected<Pty, std::string> {
    {
      std::lock_guard lock(life->mutex);
      ::killpg(pid, SIGKILL);
    }
    posix::wait_child(pid);
    return std::unexpected(std::move(text));
  };

  // Reader and writer: independent descriptors of the master.
  Fd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return abandon(fmt::format("clone_reader: {}", os_text(errno)));
  Fd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return abandon(fmt::format("take_writer: {}", os_text(errno)));

  // Killer, resizer and the channels to the session.
  const std::optional<std::uint32_t> child_pid = static_cast<std::uint32_t>(pid);
  if (!bell) bell = std::make_shared<Doorbell>(executor);
  auto output = std::make_shared<detail::OutputQueue>(executor, bell);
  auto control = std::make_shared<detail::ControlQueue>(executor);
  auto exit_watch = std::make_shared<ExitWatch>(bell);
  auto killer = std::make_shared<PortableKiller>(child_pid, life);
  Pty pty{record, child_pid, ControlSender(control), PtyOutput(output), exit_watch, bell, killer};

  // The three threads: reader, control and reaper.
  if (auto err = start_thread("ombrel-pty-read",
                              [r = std::move(reader), output]() mutable { reader_main(std::move(r), output); })) {
    output->writer_end();
    return abandon(fmt::format("cannot start the {} thread: {}", "reader", *err));
  }
  auto resizer = std::make_unique<MasterResizer>(std::move(master));
  if (auto err = start_thread("ombrel-pty-ctl", [resizer = std::move(resizer), w = std::move(writer),
                                                 killer, control]() mutable {
        control_main(std::move(resizer), std::move(w), std::move(killer), control);
      }))
    return abandon(fmt::format("cannot start the {} thread: {}", "control", *err));
  if (auto err = start_thread("ombrel-pty-reap",
                              [pid, life, w = std::weak_ptr<ExitWatch>(exit_watch), c = pty.control]() mutable {
                                reaper_main(pid, std::move(life), std::move(w), std::move(c));
                              }))
    return abandon(fmt::format("cannot start the {} thread: {}", "reaper", *err));

  return pty;
}

}  // namespace ombrel_runner::pty
