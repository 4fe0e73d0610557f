/*
 * Decides whether a plugin may be given to a session, and names the first reason against it.
 * Plugins::gate_inputs gathers the facts, from the agent and the switches to the version text and
 * the settings files; gate::decide then weighs them without touching a file. The two depend on
 * each other's order: gate_inputs returns early only in cases that decide refuses before it looks
 * at the fields left unfilled.
 */
#include "runner/plugins/gate.hpp"

#include <charconv>

namespace ombrel_runner::plugins::gate {

namespace {

bool run_char(char c) { return c == '.' || (c >= '0' && c <= '9'); }

std::optional<std::uint32_t> number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The whole piece must be digits and fit 32 bits; 4294967296 gives none instead of wrapping
  // round.
  if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
  return v;
}

std::optional<Version> of_run(std::string_view run) {
  std::array<std::uint32_t, 3> parts{};
  for (int k = 0; k < 3; ++k) {
    const auto dot = run.find('.');
    if (dot == std::string_view::npos && k < 2) return std::nullopt;
    const auto n = number(run.substr(0, dot));
    if (!n) return std::nullopt;
    parts[static_cast<std::size_t>(k)] = *n;
    run = dot == std::string_view::npos ? std::string_view() : run.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace

std::optional<Version> find_in(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    // In "v2 1.0.5" the runs are empty, then "2", then "1.0.5"; the first two fail in of_run and
    // the third is returned.
    const std::size_t start = i;
    while (i < text.size() && run_char(text[i])) ++i;
    if (auto v = of_run(text.substr(start, i - start))) return v;
    if (i >= text.size()) return std::nullopt;
    ++i;  // the character between runs
  }
}

std::optional<Version> of_claude_code(std::string_view text) {
  constexpr std::string_view kMark = "(Claude Code)";
  while (true) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    if (const auto at = line.find(kMark); at != std::string_view::npos) {
      // Only the text before the mark counts, so "2.1.0 (Claude Code)" gives 2.1.0. A marked line
      // without a version does not end the search.
      if (auto v = find_in(line.substr(0, at))) return v;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::optional<NotPassed> decide(const Record& row, const Inputs& in) {
  using K = NotPassed::Kind;
  if (!in.claude_agent) return NotPassed::of(K::NotClaude);
  if (row.needs_connection && !in.connection) return NotPassed::of(K::NoConnections);
  if (!in.on) return NotPassed::of(K::TurnedOff);
  if (!in.version) return NotPassed::of(K::NoVersion);
  if (*in.version < row.min_claude_code) return NotPassed::too_old(*in.version, row.min_claude_code);
  // Has to come before the std::get below, which throws if the variant holds Unreadable.
  if (const auto* u = std::get_if<claude_files::Unreadable>(&in.installed)) return NotPassed::at(K::Unreadable, u->path);
  const auto& inst = std::get<claude_files::Installed>(in.installed);
  if (auto taken = find_by_claude_name(inst.names, row.name)) return NotPassed::with(K::NameTaken, std::string(*taken));
  if (const auto* entry = find_file_naming(inst.not_json, row.name)) return NotPassed::at(K::NotJson, entry->path);
  if (const auto* u = std::get_if<claude_files::Unreadable>(&in.forbidding)) return NotPassed::at(K::Unreadable, u->path);
  if (const auto* f = std::get_if<claude_files::Forbidden>(&in.forbidding)) return NotPassed::with(K::Forbidden, f->text);
  return std::nullopt;
}

}  // namespace ombrel_runner::plugins::gate

namespace ombrel_runner::plugins {

gate::Inputs Plugins::gate_inputs(const Record& row, const Session& session) const {
  gate::Inputs in;
  in.claude_agent = session.agent && *session.agent == "claude";
  in.connection = endpoint_address.has_value();
  in.on = switched_on(row.name, *switches()->load());
  // Spares the version probe and the file reads when the answer is already settled. This condition
  // must stay in step with the first three checks in decide.
  if (!in.claude_agent || !in.on || (row.needs_connection && !in.connection)) return in;
  const auto config = claude_files::config_dir(session.env, claude_dir, home);
  const auto project = session.cwd ? session.cwd : cwd;
  std::vector<std::string> search;
  // Collects the names of all records, not just this row's; decide later picks out the entries
  // that name its own row.
  for (const auto& r : kRecords)
    if (auto n = r.claude_name()) search.emplace_back(*n);
  // Without a probe, or without text from it, the version stays empty and decide answers
  // NoVersion.
  if (version_probe) {
    if (auto text = version_probe(session.program)) in.version = gate::of_claude_code(*text);
  }
  in.installed = claude_files::installed(config, project, search);
  in.forbidding = claude_files::forbidding(managed_dir);
  return in;
}

}  // namespace ombrel_runner::plugins
