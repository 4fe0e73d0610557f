/*
 * Reads settings files through one bounded reader and one forgiving parser, and draws two answers
 * from them: whether a managed setting forbids plugins, and which plugin names are already
 * present. Both forbidding and installed rest on the same small readers, which keep a missing file
 * apart from one that cannot be read. The first counts as empty; the second ends the search and is
 * returned with its path. Nothing is cached, so each call sees the files as they are at that
 * moment.
 */
#include "runner/plugins/claude_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/text.hpp"

namespace ombrel_runner::plugins::claude_files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// A path that runs through a plain file fails with not_a_directory. It counts as absent too, which
// lets installed pass over loose files in the skills folder.
bool absent_kind(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::optional<json> strict(std::string_view text) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value.
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool is_ws_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Comments out, trailing commas blanked; strings copied as they are.
std::string cleaned(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::optional<std::size_t> candidate;  // position of a live trailing-comma candidate in `out`
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      candidate.reset();
      out += c;
      ++i;
      while (i < t.size()) {
        const char d = t[i];
        out += d;
        ++i;
        // The byte after a backslash is copied along with it, so an escaped quote does not end the
        // string.
        if (d == '\\' && i < t.size()) {
          out += t[i];
          ++i;
        } else if (d == '"') {
          break;
        }
      }
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      // The line break itself is left for the next round and still separates what stands on either
      // side.
      i += 2;
      while (i < t.size() && t[i] != '\n' && t[i] != '\r') ++i;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const auto end = t.find("*/", i + 2);
      if (end == std::string_view::npos) {
        // An unclosed comment is put back, so the strict parse still fails instead of accepting a
        // file that was cut short.
        out += "/*";
        candidate.reset();
        i += 2;
        continue;
      }
      out += ' ';
      i = end + 2;
      continue;
    }
    if (c == ',') {
      std::size_t k = out.size();
      while (k > 0 && is_ws_byte(out[k - 1])) --k;
      // Only a comma that follows something other than a comma or an opening bracket can be
      // blanked. In [1,,] the second comma clears the candidate, so the text stays invalid, as
      // does [,].
      const bool live = k > 0 && out[k - 1] != ',' && out[k - 1] != '[' && out[k - 1] != '{';
      candidate = live ? std::optional<std::size_t>(out.size()) : std::nullopt;
      out += c;
      ++i;
      continue;
    }
    if ((c == ']' || c == '}') && candidate) {
      out[*candidate] = ' ';
      candidate.reset();
      out += c;
      ++i;
      continue;
    }
    // Copies a whole code point. The text was checked as UTF-8 by lenient_json, and anything but
    // white space here means that the last comma was not a trailing one.
    const auto ch = ombrel_config_common::decode_utf8(t, i);
    if (!ombrel_config_common::is_white_space(ch.code_point)) candidate.reset();
    out.append(t.substr(i, ch.length));
    i += ch.length;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file that is checked is the one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string data;
  std::array<char, 65536> buf;
  while (data.size() <= kMaxBytes) {
    // Asks for up to one byte over the limit: a file of exactly 1048576 bytes then meets its end
    // and is accepted, while a longer one reaches 1048577 and is refused below.
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kMaxBytes + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = errno_code(errno);
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (data.size() > kMaxBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return data;
}

std::optional<json> lenient_json(std::string_view bytes) {
  if (!ombrel_config_common::is_utf8(bytes)) return std::nullopt;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Text that is already valid JSON is taken as it is and never goes through the rewriting.
  if (auto v = strict(bytes)) return v;
  return strict(cleaned(bytes));
}

JsonFile read_json(const fs::path& path) {
  auto bytes = read_small(path);
  if (!bytes) {
    if (absent_kind(bytes.error())) return Absent{};
    return Unreadable{path};
  }
  auto v = lenient_json(*bytes);
  if (!v) return Unreadable{path};
  return std::move(*v);
}

std::expected<std::vector<fs::path>, Unreadable> entries_sorted(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (absent_kind(ec)) return std::vector<fs::path>{};
    return std::unexpected(Unreadable{dir});
  }
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Unreadable{dir});
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop on its own
  // and the error is caught here. A partial list is not returned.
  if (ec) return std::unexpected(Unreadable{dir});
  std::sort(out.begin(), out.end());
  return out;
}

// Gives "a" for "a@b@c"; a key without "@" is kept whole, because substr takes npos as the full
// length.
std::string plugin_of_key(std::string_view key) { return std::string(key.substr(0, key.find('@'))); }

fs::path config_dir(const Env& env, const std::optional<std::string>& fallback, const fs::path& home) {
  // Searches from the back, so the last of several entries for the variable wins. If that one is
  // empty the answer is the folder under home, and the fallback is not consulted.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first != "CLAUDE_CONFIG_DIR") continue;
    if (!it->second.empty()) return it->second;
    return home / ".claude";
  }
  if (fallback && !fallback->empty()) return *fallback;
  return home / ".claude";
}

Forbidding forbidding(const fs::path& managed_dir) {
  auto listed = entries_sorted(managed_dir / "managed-settings.d");
  if (!listed) return listed.error();
  // The main file is looked at first, then the sorted ones from the folder. The first that forbids
  // or cannot be read settles the answer.
  std::vector<fs::path> files{managed_dir / "managed-settings.json"};
  for (const auto& p : *listed)
    if (p.extension() == ".json" && p.filename() != ".json") files.push_back(p);
  for (const auto& f : files) {
    auto read = read_json(f);
    if (std::holds_alternative<Absent>(read)) continue;
    if (auto* u = std::get_if<Unreadable>(&read)) return *u;
    const auto& v = std::get<json>(read);
    if (!v.is_object()) continue;
    for (const char* key : {"disableSideloadFlags", "allowManagedModsOnly"}) {
      const auto it = v.find(key);
      // Only a real boolean true forbids; the string "true" or the number 1 does not.
      if (it != v.end() && it->is_boolean() && it->get<bool>())
        return Forbidden{fmt::format("{} in {}", key, f.string())};
    }
  }
  return Nothing{};
}

std::vector<fs::path> settings_files(const fs::path& config, const std::optional<fs::path>& project) {
  std::vector<fs::path> out{config / "settings.json", config / "settings.local.json"};
  if (project) {
    out.push_back(*project / ".claude" / "settings.json");
    out.push_back(*project / ".claude" / "settings.local.json");
  }
  return out;
}

InstalledResult installed(const fs::path& config, const std::optional<fs::path>& project,
                          const std::vector<std::string>& search) {
  Installed out;
  // Installed plugins.
  const fs::path list = config / "plugins" / "installed_plugins.json";
  auto read = read_json(list);
  if (auto* u = std::get_if<Unreadable>(&read)) return *u;
  if (auto* v = std::get_if<json>(&read); v && v->is_object()) {
    const json* keys = v;
    // The keys are taken from the "plugins" object if there is one, otherwise from the top level.
    if (const auto it = v->find("plugins"); it != v->end() && it->is_object()) keys = &*it;
    for (const auto& [key, _] : keys->items()) out.names.push_back(plugin_of_key(key));
  }
  // Settings files.
  for (const auto& path : settings_files(config, project)) {
    // Reads the raw bytes instead of calling read_json, because the text search below needs them
    // when parsing fails.
    auto bytes = read_small(path);
    if (!bytes) {
      if (absent_kind(bytes.error())) continue;
      return Unreadable{path};
    }
    if (auto v = lenient_json(*bytes)) {
      if (!v->is_object()) continue;
      const auto it = v->find("enabledPlugins");
      if (it == v->end() || !it->is_object()) continue;
      for (const auto& [key, value] : it->items())
        if (value.is_boolean() && value.get<bool>()) out.names.push_back(plugin_of_key(key));
      continue;
    }
    std::string text = std::move(*bytes);
    // With the zero bytes gone, an ASCII name stored as UTF-16 can be found by a plain search.
    std::erase(text, '\0');
    // An escape sequence could spell a name in a way the search would miss, so if there is one,
    // all non-empty search names are listed.
    const bool escapes = text.find("\\u") != std::string::npos;
    FileEntry entry{path, {}};
    for (const auto& name : search)
      if (!name.empty() && (escapes || text.find(name) != std::string::npos)) entry.names.push_back(name);
    // The entry is added even when no name was found in the text; its name list is then empty.
    out.not_json.push_back(std::move(entry));
  }
  // Plugin folders among the skills.
  auto skills = entries_sorted(config / "skills");
  if (!skills) return skills.error();
  for (const auto& entry : *skills) {
    auto manifest = read_json(entry / ".claude-plugin" / "plugin.json");
    if (auto* u = std::get_if<Unreadable>(&manifest)) return *u;
    if (auto* v = std::get_if<json>(&manifest); v && v->is_object()) {
      const auto it = v->find("name");
      if (it != v->end() && it->is_string()) out.names.push_back(it->get<std::string>());
    }
  }
  // std::unique drops only neighbours that are equal, so the sort has to come first.
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

}  // namespace ombrel_runner::plugins::claude_files
