// fake_codex: a stand-in for the Codex CLI in the bus's tests, linked as
// `codex` into a temporary bin/ folder.
//
// Every run records itself in $CODEX_HOME/fake-codex/calls/<ns>-<pid>.json
// (<ns>: the monotonic clock in nanoseconds, 20 digits, so names sort by
// start): "argv" (the arguments as strings, bytes unchanged) and "argv_hex"
// (the same as hexadecimal, exact for any bytes), "cwd", "env" (the whole
// environment in order), "stdin_eof" (standard input ended at once), "pid",
// "ppid" and "pgid". The record is written whole (a temporary file renamed).
// Without CODEX_HOME it writes "CODEX_HOME missing" to standard error and
// exits with 97.
//
// What the run then does comes from $CODEX_HOME/fake-codex/plan: the n-th
// run takes the n-th line (the count kept in fake-codex/taken, both under
// flock on the plan), runs after the last take the last line; no plan, or
// an empty one, means "exit=0". A line holds keys separated by spaces, in
// any order; "stderr=" takes the rest of the line:
//   grandchild=1  leaves a `sleep 600` behind that keeps standard error open;
//                 its pid goes to fake-codex/grandchild-<pid of this run>
//   flood=N       writes N bytes "x" to standard error
//   stderr=TEXT   writes TEXT and a line feed to standard error; in TEXT
//                 "\n", "\r", "\\" and "\xHH" stand for a line feed, a
//                 carriage return, a backslash and the byte HH
//   sleep_ms=N    sleeps N ms
//   exit=N        exits with status N (after the above)
//   signal=KILL   kills itself with SIGKILL instead
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_text.hpp"

extern char** environ;

namespace {

using fakes::json_text;

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string array(const std::vector<std::string>& items, bool as_hex) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += json_text(as_hex ? hex(items[i]) : items[i]);
  }
  return out + "]";
}

// Standard input ends at once: readable within a moment, with nothing in it.
bool stdin_ends_at_once() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 200) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    char c;
    return ::read(STDIN_FILENO, &c, 1) <= 0;
  }
  char c;
  return ::read(STDIN_FILENO, &c, 1) == 0;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// This run's line of the plan, taken under the plan's lock.
std::string take_plan_line(const std::string& dir) {
  const std::string plan = dir + "/plan";
  const int fd = ::open(plan.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "exit=0";
  ::flock(fd, LOCK_EX);
  std::vector<std::string> lines;
  {
    std::ifstream in(plan);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
  }
  std::size_t taken = 0;
  {
    std::ifstream in(dir + "/taken");
    in >> taken;
  }
  std::ofstream(dir + "/taken", std::ios::trunc) << taken + 1 << "\n";
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (lines.empty()) return "exit=0";
  return lines[std::min(taken, lines.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = std::getenv("CODEX_HOME");
  if (!home || !*home) {
    write_all(STDERR_FILENO, "CODEX_HOME missing\n");
    return 97;
  }
  const std::string dir = std::string(home) + "/fake-codex";
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/calls").c_str(), 0700);

  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  const bool eof = stdin_ends_at_once();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020llu",
                static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec));
  std::ostringstream record;
  record << "{\"argv\":" << array(args, false) << ",\"argv_hex\":" << array(args, true)
         << ",\"cwd\":" << json_text(cwd) << ",\"env\":" << array(env, false)
         << ",\"stdin_eof\":" << (eof ? "true" : "false") << ",\"pid\":" << ::getpid() << ",\"ppid\":" << ::getppid()
         << ",\"pgid\":" << ::getpgrp() << "}\n";
  const std::string name = dir + "/calls/" + stamp + "-" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream(name + ".tmp", std::ios::binary) << record.str();
  }
  std::rename((name + ".tmp").c_str(), name.c_str());

  const std::string line = take_plan_line(dir);
  int status = 0;
  bool kill_self = false;
  long sleep_ms = 0;
  long flood = 0;
  bool grandchild = false;
  std::string err;
  bool has_err = false;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    if (word.rfind("stderr=", 0) == 0) {
      const auto at = line.find("stderr=");
      err = unescape(line.substr(at + 7));
      has_err = true;
      break;
    }
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "exit") status = std::atoi(value.c_str());
    if (key == "signal") kill_self = value == "KILL";
    if (key == "sleep_ms") sleep_ms = std::atol(value.c_str());
    if (key == "flood") flood = std::atol(value.c_str());
    if (key == "grandchild") grandchild = value == "1";
  }
  if (grandchild) {
    const pid_t kid = ::fork();
    if (kid == 0) {
      // The grandchild keeps standard error; standard output is let go.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::ofstream(dir + "/grandchild-" + std::to_string(::getpid())) << kid << "\n";
  }
  if (flood > 0) write_all(STDERR_FILENO, std::string(static_cast<std::size_t>(flood), 'x'));
  if (has_err) write_all(STDERR_FILENO, err + "\n");
  if (sleep_ms > 0) {
    timespec pause{sleep_ms / 1000, (sleep_ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  }
  if (kill_self) ::kill(::getpid(), SIGKILL);
  return status;
}
