// runner-e2e-serve as a child process for the end-to-end tests: its ready
// line read, its log in a file, a folder of stand-in programs first on its
// search path, and its children found through /proc; an agent connected to
// the bus through a client of it, as the user does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "ws_client.hpp"

extern char** environ;

namespace ombrel_runner::test {

inline std::filesystem::path beside_tests(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

class ServeHarness {
 public:
  // `args` follow `--owner --dir T`; `env` entries replace inherited ones of
  // the same name, and a bare name drops one; `bin` goes first on PATH.
  ServeHarness(const std::filesystem::path& t, const std::filesystem::path& bin, std::vector<std::string> args,
               std::vector<std::string> env = {})
      : log_(t / "serve.log") {
    std::vector<std::string> argv_s{beside_tests("runner-e2e-serve").string(), "--owner", "--dir", t.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto named = [&](std::string_view e) {
      const auto eq = e.find('=');
      for (const auto& mine : env)
        if (mine.substr(0, mine.find('=')) == e.substr(0, eq)) return true;
      return e.rfind("PATH=", 0) == 0;
    };
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (!named(*e)) env_s.emplace_back(*e);
    for (const auto& mine : env)
      if (mine.find('=') != std::string::npos) env_s.push_back(mine);
    const char* path = std::getenv("PATH");
    env_s.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(log);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("ready ", 0) == 0) socket_ = line.substr(6);
  }
  ~ServeHarness() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServeHarness(const ServeHarness&) = delete;
  ServeHarness& operator=(const ServeHarness&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  std::string log() const { return read_file(log_); }
  // How many lines of the log contain every one of `needles`.
  std::size_t logged(std::initializer_list<std::string_view> needles) const {
    std::size_t n = 0;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (auto needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all;
    }
    return n;
  }
  std::size_t logged(std::string_view needle) const { return logged({needle}); }

  // The pids of this runner's direct children whose name is `comm`.
  std::vector<pid_t> children_named(std::string_view comm) const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_ && stat.compare(open + 1, close - open - 1, comm) == 0) found.push_back(std::stoi(name));
    }
    return found;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string socket_;
};

// The NUL-separated items of /proc/<pid>/cmdline or environ.
inline std::vector<std::string> proc_items(pid_t pid, const char* what) {
  const std::string text = read_file(std::filesystem::path("/proc") / std::to_string(pid) / what);
  std::vector<std::string> items;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    items.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return items;
}

// The plugin folders named by --plugin-dir pairs, in order (the name is the
// copy's folder above its fingerprint).
inline std::vector<std::string> plugin_dirs(const std::vector<std::string>& argv) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--plugin-dir")
      names.push_back(std::filesystem::path(argv[i + 1]).lexically_normal().parent_path().filename());
  return names;
}

// The value of `name` among environment items, if set.
inline std::optional<std::string> env_of(const std::vector<std::string>& items, const std::string& name) {
  for (const auto& e : items)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return std::nullopt;
}

// The first object holding `key`, searched depth first.
inline const nlohmann::json* find_key(const nlohmann::json& j, const std::string& key) {
  if (j.is_object()) {
    if (j.contains(key)) return &j;
    for (const auto& [k, v] : j.items())
      if (const nlohmann::json* f = find_key(v, key)) return f;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (const nlohmann::json* f = find_key(v, key)) return f;
  }
  return nullptr;
}

// Connects `agent` to the bus as the user does, with the scope the
// settings show it is given; the reply.
inline nlohmann::json connect_agent(WsClient& client, const std::string& agent) {
  const nlohmann::json settings = client.ask({{"op", "get_runner_settings"}, {"id", 1}});
  const nlohmann::json* agents = find_key(settings, "agents");
  const nlohmann::json* version = find_key(settings, "version");
  if (!agents || !version) return settings;
  std::string scope;
  for (const auto& a : (*agents)["agents"])
    if (a["agent"] == agent) scope = a["scope"].get<std::string>();
  return client.ask({{"op", "set_agent_connected"},
                     {"id", 2},
                     {"base_version", (*version)["version"]},
                     {"agent", agent},
                     {"on", true},
                     {"scope", scope},
                     {"text_version", "agent-connect 1"},
                     {"client", "e2e"},
                     {"draws", {"agent_consent"}}});
}

// Switches the plugin `name` on or off through the settings requests, as
// the user does; the reply.
inline nlohmann::json switch_plugin(WsClient& client, const std::string& name, bool on) {
  const nlohmann::json settings = client.ask({{"op", "get_runner_settings"}, {"id", 4}});
  const nlohmann::json* version = find_key(settings, "version");
  if (!version) return settings;
  return client.ask({{"op", "set_plugin_enabled"},
                     {"id", 5},
                     {"base_version", (*version)["version"]},
                     {"name", name},
                     {"enabled", on},
                     {"draws", {"restart_planned"}}});
}

}  // namespace ombrel_runner::test
