/*
 * Prepares a process for launching sessions: it finds programs on PATH, puts install folders in
 * front of PATH, builds the start configuration and reads two settings from a TOML file. Lookup
 * reads PATH afresh on each call, so ensure_agent_path has to run before Resolved::for_ardu if the
 * added folders are to count when the built-in types are filtered. Lookup and widening split PATH
 * with the same helper and so agree on its entries. Failures come back as empty optionals or as
 * error text.
 */
#include "runner/launch/cli.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <toml.hpp>

#include "claude_state/path.hpp"
#include "common/paths.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace ombrel_runner::cli {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = text.find(':', i);
    out.push_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// `folder` joined with `name`; an empty folder leaves the name alone.
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string display(const std::filesystem::path& p) { return ombrel_config_common::lossy_utf8(p.native()); }

}  // namespace

std::optional<std::string> resolve_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    std::string given(name);
    // The file test goes through c_str(), which ends at the first NUL, so a name holding one would
    // be tested as a shorter path than the one returned.
    if (given.find('\0') == std::string::npos && is_regular_file(given)) return given;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  for (std::string_view entry : split_colons(path)) {
    std::string joined = join(entry, name);
    if (is_regular_file(joined)) return joined;
  }
  return std::nullopt;
}

void ensure_agent_path() {
  std::vector<std::string> candidates = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  if (const char* home = std::getenv("HOME")) {
    candidates.push_back(join(home, ".local/bin"));
    candidates.push_back(join(home, "bin"));
  }
  const char* raw = std::getenv("PATH");
  const std::string current = raw ? raw : "";
  std::vector<std::string_view> entries;
  // Splitting an empty PATH would give one empty entry, and the result would end in ':', which
  // means the current folder. No entries at all avoids that.
  if (!current.empty()) entries = split_colons(current);

  std::vector<std::string> entry_keys;
  entry_keys.reserve(entries.size());
  for (auto e : entries) entry_keys.push_back(ombrel_claude_state::path::component_key(e));

  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    if (!is_folder(c)) continue;
    const std::string key = ombrel_claude_state::path::component_key(c);
    bool present = false;
    for (const auto& k : entry_keys) present = present || k == key;
    if (!present) kept.push_back(c);
  }
  if (kept.empty()) return;

  std::string joined;
  for (const auto& k : kept) {
    // The fixed folders hold no ':', so this can come from HOME alone. PATH then stays as it was,
    // without the other kept folders either.
    if (k.find(':') != std::string::npos) return;  // cannot be written into PATH
    if (!joined.empty()) joined += ':';
    joined += k;
  }
  // The old entries follow in their order, empty ones included. `kept` is not empty here, so each
  // can take a leading ':': "/a::/b" behind "/usr/local/bin" gives "/usr/local/bin:/a::/b".
  for (auto e : entries) {
    joined += ':';
    joined += e;
  }
  ::setenv("PATH", joined.c_str(), 1);
}

Resolved Resolved::for_ardu() {
  Resolved r;
  for (auto& t : config::builtin_session_types()) {
    // The lookup serves as a filter: the path found is dropped, and the type keeps its bare
    // program name.
    if (resolve_program(t.program)) r.session_types.push_back(std::move(t));
  }
  std::string shell = "bash";
  if (const char* s = std::getenv("SHELL"); s && ombrel_config_common::is_utf8(s)) shell = s;
  config::SessionTypeDef login;
  login.id = "shell";
  login.label = "Shell";
  login.program = std::move(shell);
  login.args = {"-il"};
  // The login shell is added without a lookup, so the list has at least this one type even when no
  // built-in program is found.
  r.session_types.push_back(std::move(login));

  if (auto home = ombrel_config_common::paths::home_dir()) r.browse_roots.push_back(*home);
  r.local_grants = config::Grants::all();
  r.remote_grants = config::Grants::none();
  return r;
}

std::expected<Only, std::string> uninstall_settings(const std::filesystem::path& path) {
  auto text = ombrel_config_common::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Only{};
    return std::unexpected(fmt::format("{} cannot be read: {}", display(path), text.error().message()));
  }
  // Tested before parsing, so that bad bytes are reported as a file that cannot be read and not as
  // one that does not parse.
  if (!ombrel_config_common::is_utf8(*text))
    return std::unexpected(fmt::format("{} cannot be read: stream did not contain valid UTF-8", display(path)));

  const std::string does_not_parse = fmt::format("{} does not parse", display(path));
  try {
    std::istringstream in(*text);
    const auto doc = toml::parse(in, display(path));
    Only out;
    if (doc.contains("claude_config_dir")) {
      const auto& v = doc.at("claude_config_dir");
      // A key of the wrong type refuses the whole file, just as a syntax error does: bus = "yes"
      // gives "does not parse". An absent key keeps the default in Only.
      if (!v.is_string()) return std::unexpected(does_not_parse);
      out.claude_config_dir = v.as_string().str;
    }
    if (doc.contains("bus")) {
      const auto& v = doc.at("bus");
      if (!v.is_boolean()) return std::unexpected(does_not_parse);
      out.bus = v.as_boolean();
    }
    return out;
  } catch (const std::exception&) {
    return std::unexpected(does_not_parse);
  }
}

}  // namespace ombrel_runner::cli
