// What a session start gets from the runner's plugins, and which running
// sessions hold older copies than a start would get now.
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/log.hpp"
#include "runner/plugins/copies.hpp"
#include "runner/plugins/gate.hpp"
#include "runner/plugins/plugins.hpp"
#include "runner/plugins/print.hpp"

namespace ombrel_runner::plugins {

namespace fs = std::filesystem;
using gate::NotPassed;
using Kind = NotPassed::Kind;

namespace {

// How long an entry stays in handed_ after passed() put it there. The next preparation drops
// entries of this age or older.
constexpr auto kHandedFor = std::chrono::seconds(120);

// Searches from the end, so of two entries with the same name the later one counts.
std::optional<std::string> last_of(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

// The session's own entry wins over the runner's environment, even when it is empty. A runner
// value that is not UTF-8 counts as absent.
std::optional<std::string> current(const std::vector<std::pair<std::string, std::string>>& env, const char* name) {
  if (auto v = last_of(env, name)) return v;
  if (const char* own = std::getenv(name); own && ombrel_config_common::is_utf8(own)) return std::string(own);
  return std::nullopt;
}

// Splits at commas, trims each piece and drops empty ones and those already in the list, so a
// second call merges into the first. For example " a,,b , a" adds a and then b.
void add_pieces(std::vector<std::string>& list, const std::optional<std::string>& value) {
  if (!value) return;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest as the last
    // piece.
    const std::string piece = std::string(ombrel_config_common::trim(rest.substr(0, comma)));
    if (!piece.empty() && std::find(list.begin(), list.end(), piece) == list.end()) list.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::string join_commas(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& p : list) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// The two proxy variables with 127.0.0.1 exempt, where they change.
void proxy_exemption(const std::vector<std::pair<std::string, std::string>>& env,
                     std::vector<std::pair<std::string, std::string>>& out) {
  const auto upper = current(env, "NO_PROXY");
  const auto lower = current(env, "no_proxy");
  std::vector<std::string> list;
  add_pieces(list, upper);
  add_pieces(list, lower);
  // A "*" already exempts every host, so the address is not added next to it.
  if (std::find(list.begin(), list.end(), "*") == list.end() &&
      std::find(list.begin(), list.end(), "127.0.0.1") == list.end())
    list.emplace_back("127.0.0.1");
  const std::string value = join_commas(list);
  for (const auto& [name, own] : {std::pair{"NO_PROXY", upper}, std::pair{"no_proxy", lower}}) {
    // The old value goes through the same splitting and joining before the comparison, so spaces
    // or repeated pieces alone do not cause an entry.
    std::vector<std::string> mine;
    add_pieces(mine, own);
    if (join_commas(mine) != value) out.emplace_back(name, value);
  }
}

// Leaves the message text out of the comparison; passed() uses this to put plugins held back by
// the same file into one warning.
bool same_reason(const NotPassed& a, const NotPassed& b) { return a.kind == b.kind && a.path == b.path; }

// Rebuilds a Session from a recorded launch, so that older_sets() can put running sessions through
// the same gate as a new start. The config folder goes in last, where a search from the end finds
// it first.
Session of_launch(const SessionLaunch& l) {
  Session s;
  s.agent = l.agent;
  s.program = l.program;
  s.env = l.environment;
  if (l.claude_config_dir) s.env.emplace_back("CLAUDE_CONFIG_DIR", *l.claude_config_dir);
  return s;
}

}  // namespace

// Each record passes the gate first, then the checks on the build, the folder, the link and the
// claim, and only then is its copy prepared. The first failure decides the reason, and one
// plugin's refusal does not stop the others.
std::vector<Handed> Plugins::passed(const Session& session) const {
  std::vector<Handed> out;
  std::vector<std::pair<std::string_view, NotPassed>> aside;
  for (const auto& row : kRecords) {
    auto refusal = gate::decide(row, gate_inputs(row, session));
    if (!refusal) {
      // Failures after the gate all become Kind::Other, so the switch below logs them one by one.
      const auto refuse = [&](std::string text) { refusal = NotPassed::with(Kind::Other, std::move(text)); };
      const auto print = baked(row.name);
      std::error_code ec;
      const fs::path base = copies_dir_ / std::string(row.name);
      if (!print || print->empty()) {
        refuse(fmt::format("this runner was built without plugins/{}", row.name));
      } else if (!source || !fs::is_directory(*source / std::string(row.name), ec)) {
        refuse(fmt::format("no installed folder for {}", row.name));
      } else if (auto link = copy::link_at_root(base)) {
        refuse(fmt::format("{} is a link, and the copies are not written through one", link->string()));
      } else if (std::holds_alternative<ClaimRefused>(claim_.get())) {
        refuse(fmt::format("more runners share {} than can take turns", copies_dir_.string()));
      } else {
        const bool reader = std::holds_alternative<ClaimReader>(claim_.get());
        // Take prepare_lock_ before handed_lock_. Both stay held until the new copy is in handed_,
        // so two starts cannot prepare at the same time, and a thread that takes handed_lock_
        // cannot see the list between the purge and the new entry.
        std::lock_guard prepare(prepare_lock_);
        std::lock_guard hand(handed_lock_);
        const auto now = std::chrono::steady_clock::now();
        // An entry handed out 119 seconds ago stays, one from 120 seconds ago goes. The steady
        // clock keeps changes of the system time out of this.
        std::erase_if(handed_, [&](const auto& h) { return now - h.second >= kHandedFor; });
        std::optional<std::optional<std::vector<fs::path>>> probed;
        auto copy = copy::prepared(*source / std::string(row.name), *print, base, reader,
                                   [&](const fs::path& p) { return in_use(p, probed); });
        if (copy) {
          handed_.emplace_back(*copy, now);
          out.push_back(Handed{std::string(row.name), *copy});
          // Skips the switch below, which reads refusal and needs it to hold a value.
          continue;
        }
        refuse(std::move(copy.error()));
      }
    }
    switch (refusal->kind) {
      // These two kinds are dropped without a log line.
      case Kind::NotClaude:
      case Kind::NoConnections: break;
      case Kind::Unreadable:
      // Kept for the grouped warnings after the loop, since one bad file can hold back several
      // plugins.
      case Kind::NotJson: aside.emplace_back(row.name, std::move(*refusal)); break;
      default:
        log::info(kTarget, "the session starts without this plugin",
                  {{"plugin", row.name}, {"why", refusal->message()}});
    }
  }
  // Gives one warning for each distinct reason. If the first and third entries share a kind and
  // path and the second differs, the warnings name "first, third" and then "second".
  std::vector<bool> done(aside.size(), false);
  for (std::size_t i = 0; i < aside.size(); ++i) {
    if (done[i]) continue;
    std::string names;
    for (std::size_t j = i; j < aside.size(); ++j) {
      if (done[j] || !same_reason(aside[i].second, aside[j].second)) continue;
      done[j] = true;
      if (!names.empty()) names += ", ";
      names += aside[j].first;
    }
    log::warn(kTarget, "the session starts without these plugins",
              {{"plugins", names}, {"why", aside[i].second.message()}});
  }
  return out;
}

// Each variable is added only when the plugin it belongs to was really handed over, so passed()
// has to run first.
StartPlugins Plugins::for_start(const Session& session, const ombrel_config_common::Uuid& session_id) const {
  StartPlugins out;
  out.plugins = passed(session);
  const auto has = [&](std::string_view name) {
    return std::any_of(out.plugins.begin(), out.plugins.end(), [&](const Handed& h) { return h.name == name; });
  };
  if (has("attachment-marks")) {
    if (auto root = transfer::shown_root(transfer)) out.env.emplace_back("OMBREL_TRANSFER_DIR", *root);
  }
  if (has("updater")) {
    // An empty callback counts as no note, and the variable is then left out.
    if (auto note = note_ready ? note_ready(note_of(session_id)) : std::nullopt)
      out.env.emplace_back("OMBREL_UPDATER_NOTE", *note);
  }
  if (has("connector") && endpoint_address) {
    out.env.emplace_back("OMBREL_ENDPOINT", *endpoint_address);
    if (connector_program) {
      // A path may hold bytes that are not UTF-8; those are replaced here.
      out.env.emplace_back("OMBREL_CONNECTOR", ombrel_config_common::lossy_utf8(connector_program->native()));
      proxy_exemption(session.env, out.env);
    }
  }
  out.pictures = has("media-support");
  return out;
}

// Returns one flag per launch, in the same order. A session that cannot be judged is reported as
// not older.
std::vector<bool> Plugins::older_sets(const std::vector<SessionLaunch>& launches) const {
  if (older_) {
    auto flags = older_(launches);
    // A judge that answers for fewer sessions leaves the rest not older.
    flags.resize(launches.size(), false);
    return flags;
  }
  std::vector<bool> out(launches.size(), false);
  if (!real_ || std::holds_alternative<ClaimRefused>(claim_.get())) return out;
  // The plugins whose installed folder is the one this build carries.
  std::vector<std::pair<std::string_view, std::string_view>> current;
  for (const auto& row : kRecords) {
    const auto print = baked(row.name);
    if (!print || print->empty() || !source) continue;
    auto found = print::fingerprint(*source / std::string(row.name));
    // A plugin whose installed folder differs from the built-in print is left out, and sessions
    // that would get it are then not judged.
    if (found && *found == *print) current.emplace_back(row.name, *print);
  }
  for (std::size_t i = 0; i < launches.size(); ++i) {
    const Session session = of_launch(launches[i]);
    std::vector<std::pair<std::string_view, std::string_view>> wanted;
    bool judged = true;
    for (const auto& row : kRecords) {
      const auto refusal = gate::decide(row, gate_inputs(row, session));
      if (!refusal) {
        const auto it = std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.first == row.name; });
        if (it == current.end()) {
          judged = false;
          break;
        }
        wanted.push_back(*it);
      } else if (refusal->kind == Kind::NoVersion || refusal->kind == Kind::Unreadable ||
                 refusal->kind == Kind::NotJson) {
        // With these kinds the gate's answer does not settle what a start would get. Any other
        // refusal means the plugin is not wanted, and the loop goes on.
        judged = false;
        break;
      }
    }
    if (!judged) continue;
    // The session's copies: (plugin, slot) below the copies root.
    std::vector<std::pair<std::string, std::string>> copies;
    for (const auto& dir : plugin_dirs_of(launches[i].arguments)) {
      // Works on the path text alone, without touching the disk. A folder outside the copies root
      // gives an empty path or one that begins with "..".
      const auto rel = dir.lexically_relative(copies_dir_);
      if (rel.empty() || *rel.begin() == "..") continue;
      auto it = rel.begin();
      const std::string name = it->string();
      // A copy needs both a plugin name and a slot below the root; a path with only one part is
      // skipped.
      if (++it == rel.end()) continue;
      copies.emplace_back(name, it->string());
    }
    // The loop below finds wanted copies the session lacks; the count also catches a session that
    // holds more than a start would get now.
    bool older = wanted.size() != copies.size();
    for (const auto& [name, print] : wanted) {
      const bool held = std::any_of(copies.begin(), copies.end(), [&](const auto& c) {
        if (c.first != name) return false;
        if (c.second == print) return true;
        // A slot is the print itself or the print, "-" and digits. For print "ab12", "ab12" and
        // "ab12-3" match, while "ab12-", "ab12-x" and "ab123" do not. The length test comes before
        // the index, so the index stays in range.
        if (!c.second.starts_with(print) || c.second.size() < print.size() + 2 || c.second[print.size()] != '-')
          return false;
        const std::string_view k = std::string_view(c.second).substr(print.size() + 1);
        return std::all_of(k.begin(), k.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      });
      older = older || !held;
    }
    out[i] = older;
  }
  return out;
}

}  // namespace ombrel_runner::plugins
