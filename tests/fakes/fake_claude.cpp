// fake_claude: a stand-in for Claude Code in the plugin-link tests, linked
// or copied as `claude` into a folder on the search path.
//
// It records itself as Claude Code does in its instance registry:
// $CLAUDE_CONFIG_DIR/sessions/<its pid>.json with "pid", "sessionId" (the
// value of --session-id, or "" without one), "procStart" (its start in
// clock ticks after boot, as Claude Code writes it on Linux), "pidDomain"
// (this machine's: "linux:<machine id>:<pid namespace link>"), "cwd" and
// "kind" "interactive". Without CLAUDE_CONFIG_DIR it writes
// "CLAUDE_CONFIG_DIR missing" to standard error and exits with 97.
//
// It then starts the connector as its direct child and waits for it: the
// program and arguments after "--", else `ov-connector` beside the real
// fake_claude program. The child inherits standard input and output; the
// record is written before the child starts (FAKE_CLAUDE_RECORD_DELAY_MS
// delays it, to test a record that lags). It exits with the child's status
// (or 128 + its signal); its record stays. With --help or --version alone
// it prints a usage text and exits; --version prints FAKE_CLAUDE_VERSION
// instead when that is set.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "json_text.hpp"

namespace {

using fakes::json_text;

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Field 22 of /proc/self/stat, counted after the name's last ")".
std::string start_ticks() {
  const std::string stat = read_all("/proc/self/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return "";
  return field;
}

std::string link_of(const char* path) {
  char buf[4096];
  const ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // The runner's probe of the program's flags.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    const char* version = std::getenv("FAKE_CLAUDE_VERSION");
    if (version && std::strcmp(argv[1], "--version") == 0) {
      std::puts(version);
      return 0;
    }
    std::puts("Usage: claude [options] [command] [prompt]\n  --session-id <uuid>  Use a specific session ID");
    return 0;
  }
  const char* home = std::getenv("CLAUDE_CONFIG_DIR");
  if (!home || !*home) {
    std::fputs("CLAUDE_CONFIG_DIR missing\n", stderr);
    return 97;
  }
  std::string session_id;
  std::vector<std::string> child;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) child.emplace_back(argv[j]);
      break;
    }
    if (a == "--session-id" && i + 1 < argc) session_id = argv[++i];
  }
  if (child.empty()) {
    std::string self = link_of("/proc/self/exe");
    const auto slash = self.rfind('/');
    child.push_back(self.substr(0, slash + 1) + "ov-connector");
  }

  if (const char* delay = std::getenv("FAKE_CLAUDE_RECORD_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
  }
  std::string machine = trim(read_all("/etc/machine-id"));
  if (machine.empty()) machine = trim(read_all("/var/lib/dbus/machine-id"));
  const std::string ns = link_of("/proc/self/ns/pid");
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  const std::string dir = std::string(home) + "/sessions";
  ::mkdir(home, 0700);
  ::mkdir(dir.c_str(), 0700);
  const std::string pid = std::to_string(::getpid());
  std::string record = "{\"pid\":" + pid + ",\"sessionId\":" + json_text(session_id) +
                       ",\"cwd\":" + json_text(cwd) + ",\"procStart\":" + json_text(start_ticks()) +
                       ",\"kind\":\"interactive\",\"entrypoint\":\"cli\"";
  if (!machine.empty() && !ns.empty()) record += ",\"pidDomain\":" + json_text("linux:" + machine + ":" + ns);
  record += "}";
  const std::string path = dir + "/" + pid + ".json";
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << record;
  }
  std::rename(tmp.c_str(), path.c_str());

  const pid_t kid = ::fork();
  if (kid < 0) return 98;
  if (kid == 0) {
    std::vector<char*> args;
    for (auto& a : child) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "fake_claude: cannot start %s: %s\n", args[0], std::strerror(errno));
    ::_exit(99);
  }
  int status = 0;
  while (::waitpid(kid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
