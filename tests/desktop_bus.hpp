// Test helpers for the desktop's session-bus parts: a private session bus
// for the whole test program (dbus-daemon, ended with the program; GIO's
// shared connection cannot move to another bus), python3-dbusmock's
// notification server on it, and a GLib main loop on a thread of its own
// that stands in for the shell's main thread.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ombrel_test {

inline constexpr const char* kDebianPython = "/usr/bin/python3";

inline bool have_dbusmock() {
  return std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0 &&
         std::filesystem::exists("/usr/bin/dbus-daemon");
}

// Starts a child that dies with this process; gives its pid.
inline pid_t spawn_tied(const std::vector<std::string>& argv, int stdout_fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// One private session bus for the whole program; its address, or none.
inline std::optional<std::string> private_session_bus() {
  static std::optional<std::string> address = [] () -> std::optional<std::string> {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    // An abstract socket: the daemon dies with this program and leaves no
    // socket file behind.
    spawn_tied({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                "--address=unix:abstract=ombrel-test-bus-" + std::to_string(::getpid())},
               fds[1]);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) return std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    return line;
  }();
  return address;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// dbusmock's notification server with these capabilities, replacing the
// one before (one owner of the name at a time).
class MockNotifications {
 public:
  explicit MockNotifications(const std::string& caps) {
    pid_ = spawn_tied({kDebianPython, "-m", "dbusmock", "--template", "notification_daemon", "-p",
                       "{\"capabilities\": \"" + caps + "\"}"});
    // Ready once the name is owned.
    for (int i = 0; i < 500; ++i) {
      if (capture("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null")
              .find("true") != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~MockNotifications() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Gone once the name is free again.
    for (int i = 0; i < 500; ++i) {
      if (capture("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null")
              .find("false") != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The calls the server received, as gdbus prints them.
  static std::string calls() {
    return capture("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                   "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls 2>&1");
  }
  static void emit_action(std::uint32_t id, const std::string& action) {
    run("gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
        "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us "
        "'[<uint32 " + std::to_string(id) + ">, <\"" + action + "\">]' >/dev/null");
  }

 private:
  pid_t pid_;
};

// GLib's default main context run on a thread of its own, as the shell's
// main thread would.
class MainLoopThread {
 public:
  MainLoopThread() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(nullptr);
      g_main_loop_run(loop_);
    });
    // Running once a posted task ran.
    std::promise<void> ran;
    auto started = ran.get_future();
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
      static_cast<std::promise<void>*>(p)->set_value();
      return G_SOURCE_REMOVE;
    }, &ran);
    started.wait();
  }
  ~MainLoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

// Waits for a condition, polling; false after `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ombrel_test
