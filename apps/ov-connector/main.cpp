// ov-connector: the plugin an agent session runs to reach the runner that
// started it.
//
//   ov-connector        as Claude Code's plugin (its direct child): a plugin
//                       link to the runner's endpoint, and the MCP tool
//                       `ombrel_bus` on standard input and output
//   ov-connector mcp    as the Codex CLI's MCP server: the same tool, each
//                       call a one-shot bus call with OMBREL_BUS
//
// The endpoint is OMBREL_ENDPOINT, else the socket named by the newest
// endpoint file of a live runner (OMBREL_ENDPOINTS, else
// ~/.ombrel/endpoints). As a plugin it reads its parent's Claude Code session
// id from CLAUDE_CONFIG_DIR/sessions/<parent pid>.json (waiting up to 3 s
// for it), says hello with the capabilities mail, settings and state, takes
// and finishes every mail at once, and sends each tool call as a `call`
// line. As an MCP server it tells the bus that it is up, at start and
// every 30 s.
//
// The MCP side is newline-delimited JSON-RPC 2.0: initialize, tools/list,
// tools/call; notifications get no answer.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "connector/address.hpp"
#include "connector/lines.hpp"
#include "connector/procs.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = ombrel_connector::wire;
using nlohmann::json;

constexpr const char* kVersion = "0.1.0";

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads lines from a descriptor.
struct LineReader {
  int fd;
  std::string buf;
  std::optional<std::string> next() {
    for (;;) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

std::optional<std::string> find_endpoint() {
  if (const char* e = std::getenv("OMBREL_ENDPOINT"); e && *e) return std::string(e);
  const auto dir = ombrel_config_common::paths::endpoints_dir();
  if (!dir) return std::nullopt;
  std::optional<ombrel_connector::address::EndpointFile> best;
  for (auto& [path, file] : ombrel_connector::address::endpoint_files(*dir)) {
    if (!ombrel_connector::procs::alive(static_cast<std::int32_t>(file.pid))) continue;
    if (!best || file.started_ms > best->started_ms) best = file;
  }
  if (!best) return std::nullopt;
  return best->address;
}

// The session id Claude Code recorded for its process.
std::optional<std::string> parent_session_id() {
  const char* home = std::getenv("CLAUDE_CONFIG_DIR");
  fs::path dir = home && *home ? fs::path(home) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".claude";
  const fs::path record = dir / "sessions" / (std::to_string(::getppid()) + ".json");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    std::ifstream in(record, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      try {
        auto j = json::parse(ss.str());
        if (j.contains("sessionId") && j["sessionId"].is_string()) return j["sessionId"].get<std::string>();
      } catch (const std::exception&) {
      }
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The MCP tool's description and schema.
json tool_list() {
  return json{{"tools",
               json::array({json{{"name", "ombrel_bus"},
                                 {"description",
                                  "The Ombrel Vask message bus: list the sessions on the bus, send them messages, ask "
                                  "the status of what you sent. Give the request as the bus takes it, e.g. "
                                  "{\"op\":\"list\"} or {\"op\":\"send\",\"to\":\"<address>\",\"text\":\"…\"}."},
                                 {"inputSchema",
                                  json{{"type", "object"},
                                       {"properties", json{{"op", json{{"type", "string"}}}}},
                                       {"required", json::array({"op"})}}}}})}};
}

json tool_text(const std::string& text, bool error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", error}};
}

// Answers one request (a message with an id).
template <class Reply>
void serve_one(const json& msg, const json& id, const Reply& reply,
               const std::function<std::pair<std::string, bool>(const json& req)>& call) {
  const std::string method = msg.value("method", "");
  if (method == "initialize") {
    reply(json{{"jsonrpc", "2.0"},
               {"id", id},
               {"result", json{{"protocolVersion", msg.value("params", json::object()).value("protocolVersion", "2024-11-05")},
                               {"capabilities", json{{"tools", json::object()}}},
                               {"serverInfo", json{{"name", "ov-connector"}, {"version", kVersion}}}}}});
  } else if (method == "tools/list") {
    reply(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", tool_list()}});
  } else if (method == "tools/call") {
    const json params = msg.value("params", json::object());
    if (params.value("name", "") != "ombrel_bus") {
      reply(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", -32602}, {"message", "unknown tool"}}}});
      return;
    }
    std::thread([reply, &call, id, req = params.value("arguments", json::object())] {
      auto [text, error] = call(req);
      reply(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", tool_text(text, error)}});
    }).detach();
  } else if (method == "ping") {
    reply(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}});
  } else {
    reply(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", -32601}, {"message", "method not found"}}}});
  }
}

// Serves MCP on standard input and output; `call` turns a request into
// its answer line's text.
void serve_mcp(const std::function<std::pair<std::string, bool>(const json& req)>& call) {
  std::mutex out_mutex;
  auto reply = [&](const json& msg) {
    std::lock_guard lock(out_mutex);
    std::string text = msg.dump() + "\n";
    write_all(1, text);
  };
  LineReader in{0, {}};
  while (auto line = in.next()) {
    json msg;
    try {
      msg = json::parse(*line);
    } catch (const std::exception&) {
      reply(json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", json{{"code", -32700}, {"message", "parse error"}}}});
      continue;
    }
    if (!msg.is_object() || !msg.contains("id")) continue;  // a notification
    const json id = msg["id"];
    // Malformed parameters answer as such; they never end the server.
    try {
      serve_one(msg, id, reply, call);
    } catch (const json::exception&) {
      reply(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", -32602}, {"message", "invalid params"}}}});
    }
  }
}

// --- the plugin of a Claude Code session --------------------------------------------

struct Link {
  int fd = -1;
  std::mutex write_mutex;
  std::mutex calls_mutex;
  std::condition_variable answered;
  std::map<std::string, wire::Answer> answers;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> next_ref{1};

  bool send(const wire::Line& line) {
    std::lock_guard lock(write_mutex);
    return send_all(fd, wire::to_line(line));
  }
};

int plugin() {
  const auto endpoint = find_endpoint();
  if (!endpoint) {
    std::fputs("ov-connector: no runner endpoint found\n", stderr);
    return 1;
  }
  const auto session_id = parent_session_id();
  if (!session_id) {
    std::fputs("ov-connector: the parent's Claude Code session is not known\n", stderr);
    return 1;
  }
  Link link;
  link.fd = connect_to(*endpoint);
  if (link.fd < 0) {
    std::fprintf(stderr, "ov-connector: cannot connect to %s\n", endpoint->c_str());
    return 1;
  }
  wire::Hello hello;
  hello.kind = wire::HelloKind::Claude;
  hello.session_id = *session_id;
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd)) hello.cwd = cwd;
  hello.version = kVersion;
  hello.caps = {"mail", "settings", "state"};
  link.send(wire::Line(std::in_place_index<wire::kHello>, hello));

  LineReader reader{link.fd, {}};
  auto first = reader.next();
  if (!first) return 1;
  auto welcome = wire::parse(*first);
  if (!welcome || welcome->index() != wire::kWelcome || !std::get<wire::kWelcome>(*welcome).accepted) {
    const std::string why =
        welcome && welcome->index() == wire::kWelcome ? std::get<wire::kWelcome>(*welcome).reason.value_or("") : *first;
    std::fprintf(stderr, "ov-connector: not accepted: %s\n", why.c_str());
    return 1;
  }

  std::thread lines([&] {
    while (auto line = reader.next()) {
      auto parsed = wire::parse(*line);
      if (!parsed) continue;
      if (parsed->index() == wire::kMail) {
        const std::string id = std::get<wire::kMail>(*parsed).id;
        link.send(wire::Line(std::in_place_index<wire::kMailTaken>, wire::MailId{id}));
        link.send(wire::Line(std::in_place_index<wire::kMailDone>, wire::MailDone{id, true}));
      } else if (parsed->index() == wire::kAnswer) {
        auto answer = std::get<wire::kAnswer>(std::move(*parsed));
        std::lock_guard lock(link.calls_mutex);
        link.answers.insert_or_assign(answer.reference, std::move(answer));
        link.answered.notify_all();
      } else if (parsed->index() == wire::kEnd) {
        break;
      }
    }
    link.closed = true;
    std::lock_guard lock(link.calls_mutex);
    link.answered.notify_all();
    // Without its link the plugin has nothing to serve.
    ::shutdown(0, SHUT_RD);
    ::close(0);
  });
  lines.detach();

  serve_mcp([&](const json& req) -> std::pair<std::string, bool> {
    const std::string ref = "c" + std::to_string(link.next_ref.fetch_add(1));
    if (!link.send(wire::Line(std::in_place_index<wire::kCall>, wire::Call{ref, std::nullopt, req})))
      return {"failed: the runner's link is closed", true};
    std::unique_lock lock(link.calls_mutex);
    link.answered.wait(lock, [&] { return link.closed.load() || link.answers.contains(ref); });
    auto it = link.answers.find(ref);
    if (it == link.answers.end()) return {"failed: the runner's link is closed", true};
    std::string text = it->second.line;
    const bool error = it->second.answer.value("result", "") == "failed";
    link.answers.erase(it);
    return {text, error};
  });
  return 0;
}

// --- the Codex CLI's MCP server ------------------------------------------------------

// One version-3 call with the session's credential: the answer's JSON text.
std::optional<std::string> bus_call(const json& req) {
  const char* bus = std::getenv("OMBREL_BUS");
  const std::string value = bus ? bus : "";
  const auto hash = value.rfind('#');
  if (hash == std::string::npos) return std::nullopt;
  json line = req.is_object() ? req : json::object();
  line["v"] = 3;
  line["cap"] = value.substr(hash + 1);
  const int fd = connect_to(value.substr(0, hash));
  if (fd < 0) return std::nullopt;
  send_all(fd, line.dump() + "\n");
  LineReader reader{fd, {}};
  auto answer = reader.next();
  ::close(fd);
  return answer;
}

int mcp() {
  std::thread([] {
    for (;;) {
      bus_call(json{{"op", "mcp_up"}});
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }
  }).detach();
  serve_mcp([](const json& req) -> std::pair<std::string, bool> {
    auto answer = bus_call(req);
    if (!answer) return {"failed: this session has no bus", true};
    return {*answer, false};
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "mcp") return mcp();
  return plugin();
}
