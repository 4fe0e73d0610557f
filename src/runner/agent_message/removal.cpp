/*
 * Deletes skill and rule files from the Claude and Codex folders and cuts two allow rules out of
 * the Claude settings. Both entry points, the start-up one and the uninstall one, meet in
 * take_back_at; the uninstall path first has to pass uninstall_refusal and read its settings.
 * Paths inside the agent folders go through no_link_path, and a file's opening text is checked
 * before it is deleted. Most failures are logged or passed over so that the remaining steps still
 * run.
 */
#include "runner/agent_message/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "claude_state/home.hpp"
#include "codex_state/home.hpp"
#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/posix.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "runner/agent_message/allow_rule.hpp"
#include "runner/launch/cli.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::agent_message {

namespace fs = std::filesystem;

namespace {

// The two markers are the proof of ownership: a rules or skill file that does not begin with its
// marker is kept.
constexpr std::string_view kCodexRuleMarker = "# Managed by Ombrel Vask";
constexpr std::string_view kSkillMarker = "---\nname: ombrel-vask\n";
constexpr std::string_view kRules[] = {"Bash(ombrel-bus:*)", "PowerShell(ombrel-bus:*)"};
// This edition ships no bus helper: the uninstall command treats a skill
// that names only `ombrel-bus` as still wanted, whatever runner.toml says.
constexpr bool kHelperInThisEdition = false;

// Only A to Z change, so the bytes of multi-byte UTF-8 characters stay intact and the locale plays
// no part.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string text_of(const fs::path& p) { return ombrel_config_common::lossy_utf8(p.native()); }

// The reason for a failed read is dropped; callers take none to mean that the file is to be left
// alone.
std::optional<std::string> read_text(const fs::path& p) {
  auto data = ombrel_config_common::read_file(p);
  if (!data) return std::nullopt;
  return std::move(*data);
}

void remove_skill_folder(const fs::path& skill_file) {
  std::error_code ec;
  fs::remove(skill_file.parent_path(), ec);  // only when empty
}

// Replaces the settings file by `next` through a new temporary sibling with
// the file's own mode, unless the file changed since it was read as `was`.
void write_settings(const fs::path& file, std::string_view was, std::string_view next) {
  const fs::path dir = file.parent_path();
  std::error_code ignore;
  fs::remove(dir / "settings.json.ombrel-tmp", ignore);
  // The temporary file sits in the same folder so that the rename stays on one filesystem and
  // replaces the settings in one step.
  const fs::path tmp = dir / fmt::format("settings.json.ombrel-{}.tmp", ::getpid());
  struct stat st {};
  // Keeps the permission bits of the present file; if it cannot be examined, the new one is
  // private to its owner.
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  // O_EXCL makes the open fail if anything, even a link, already has this name; the settings are
  // then left as they are.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    log::warn(kTarget, "claude settings: cannot write",
              {{"file", tmp}, {"error", std::error_code(errno, std::generic_category()).message()}});
    return;
  }
  ::fchmod(fd, mode);  // the umask does not narrow it
  const std::error_code write_error = ombrel_config_common::posix::write_all(fd, next);
  ::close(fd);
  // The file is read again after the write and just before the rename, so an edit noticed there
  // wins and the prepared text is thrown away.
  std::string failure;
  if (write_error) {
    failure = write_error.message();
  } else if (auto now = read_text(file); !now || *now != was) {
    failure = "the file changed while it was being rewritten";
  } else {
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) failure = ec.message();
  }
  if (!failure.empty()) {
    // On every failure after the open, the temporary file goes and the settings file keeps its old
    // contents.
    fs::remove(tmp, ignore);
    log::warn(kTarget, "claude settings: cannot write", {{"file", file}, {"error", failure}});
    return;
  }
  log::info(kTarget, "claude settings: the sidecar's allow rules removed", {{"file", file}});
}

}  // namespace

std::string codex_rule_file(const fs::path& helper) {
  // The path is lower-cased before hashing, so spellings that differ just in ASCII case lead to
  // the same file name.
  const std::string digest = ombrel_config_common::sha256_hex(lower_ascii(text_of(helper)));
  return fmt::format("ombrel-{}.rules", digest.substr(0, 12));
}

// The start folder itself is not examined, so a home folder that is a link still works; the steps
// below it are.
std::optional<fs::path> no_link_path(const fs::path& start, const std::vector<std::string>& names) {
  fs::path p = start;
  for (const auto& name : names) {
    if (!name.empty() && name.front() == '/') {
      // An absolute name replaces the path built so far instead of extending it.
      p = name;
    } else {
      p /= name;
    }
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing and is
    // reported below rather than taken for a missing file.
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    if (fs::is_symlink(st)) {
      log::warn(kTarget, "a link: not followed, left alone", {{"path", p}});
      return std::nullopt;
    }
  }
  return p;
}

void remove_stale_codex_skill(const fs::path& codex_home, bool helper_switch) {
  const auto skill = no_link_path(codex_home, {"skills", "ombrel-vask", "SKILL.md"});
  if (!skill) return;
  const auto text = read_text(*skill);
  if (!text || !text->starts_with(kSkillMarker)) return;
  // A mention of ombrel-agent-reply is enough by itself, while ombrel-bus counts only with the
  // switch on. A skill naming just ombrel-bus therefore stays when the switch is off.
  const bool stale = text->find("ombrel-agent-reply") != std::string::npos ||
                     (helper_switch && text->find("ombrel-bus") != std::string::npos);
  if (!stale) return;
  std::error_code ec;
  // remove returns false without an error when the file is already gone; then there is nothing to
  // log.
  if (!fs::remove(*skill, ec) || ec) return;
  log::info(kTarget, "codex skill of an earlier version removed", {{"file", *skill}});
  remove_skill_folder(*skill);
}

// The skill and the settings are handled independently: a missing or foreign skill file does not
// keep the rules from being cut.
void remove_claude_skill(const fs::path& claude_dir) {
  if (const auto skill = no_link_path(claude_dir, {"skills", "ombrel-vask", "SKILL.md"})) {
    const auto text = read_text(*skill);
    std::error_code ec;
    if (text && text->starts_with(kSkillMarker) && fs::remove(*skill, ec) && !ec) {
      log::info(kTarget, "claude skill ombrel-vask removed", {{"file", *skill}});
      remove_skill_folder(*skill);
    }
  }
  const auto settings = no_link_path(claude_dir, {"settings.json"});
  if (!settings) return;
  const auto original = read_text(*settings);
  if (!original) return;
  std::string text = *original;
  // The cuts build on each other in memory. If the second rule is refused, the return also drops
  // the first cut, so the file gets both changes or none.
  for (const auto rule : kRules) {
    const Cut cut = without_allow_rule(text, rule);
    if (const auto* refused = std::get_if<NotCut>(&cut)) {
      log::warn(kTarget, "claude settings: the sidecar's allow rule not removed",
                {{"file", *settings}, {"why", refused->why}});
      return;
    }
    if (const auto* next = std::get_if<NewText>(&cut)) text = next->text;
  }
  // Without a change the file is not rewritten and keeps its timestamp and inode.
  if (text == *original) return;
  write_settings(*settings, *original, text);
}

void take_back_at(const std::optional<fs::path>& install_dir, const fs::path& claude_dir, const fs::path& codex_home,
                  bool helper_switch) {
  if (install_dir) {
    std::vector<fs::path> installs{*install_dir};
    // An installation in a folder of this exact name also covers the sibling folder, whose rule
    // files are then matched by their own helper paths.
    if (install_dir->filename() == "Ombrel Vask") installs.push_back(install_dir->parent_path() / "Ombrel Vask Ardu");
    for (const auto& inst : installs) {
      const auto rules = no_link_path(codex_home, {"rules"});
      if (!rules) continue;
      for (const char* helper_name : {"ombrel-bus", "ombrel-agent-reply"}) {
        const fs::path helper = inst / helper_name;
        std::string search;
        // Backslashes are doubled to match a path written as an escaped string in the rule file:
        // a\b is searched as a\\b.
        for (const char c : text_of(helper)) search += c == '\\' ? std::string("\\\\") : std::string(1, c);
        search = lower_ascii(std::move(search));
        // The hashed name belongs to one helper path, but ombrel.rules does not say whose it is,
        // so the contents have to decide for both.
        for (const auto& candidate : {codex_rule_file(helper), std::string("ombrel.rules")}) {
          const auto file = no_link_path(*rules, {candidate});
          if (!file) continue;
          const auto text = read_text(*file);
          if (!text || text->size() < kCodexRuleMarker.size() || !text->starts_with(kCodexRuleMarker)) continue;
          // The file must name this installation's helper; a marked file that names just another
          // installation's helper stays.
          if (lower_ascii(*text).find(search) == std::string::npos) continue;
          std::error_code ec;
          if (fs::remove(*file, ec) && !ec)
            log::info(kTarget, "codex rule of this installation taken back: codex gets the bus through MCP now (#72)",
                      {{"file", *file}});
        }
      }
    }
  }
  // The skills and settings are handled even when the install folder is unknown, since they do not
  // depend on it.
  remove_stale_codex_skill(codex_home, helper_switch);
  remove_claude_skill(claude_dir);
}

namespace {

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Gives both paths one separator and no trailing slash, so they can be compared as plain text; "/"
// becomes empty.
std::string slashed(const fs::path& p) {
  std::string t = text_of(p);
  std::replace(t.begin(), t.end(), '\\', '/');
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

}  // namespace

void take_back_agent_files(const fs::path& claude_dir, const fs::path& codex_home, bool helper_switch) {
  take_back_at(exe_dir(), claude_dir, codex_home, helper_switch);
}

std::optional<std::string> uninstall_refusal(const fs::path& install_dir, const std::optional<fs::path>& home) {
  if (!home) return std::string("this account has no home folder");
  const std::string h = slashed(*home);
  const std::string i = slashed(install_dir);
  // A root home is "" or "C:" by now, and as a prefix it would let through any path on that drive
  // or system.
  if (h.find('/') == std::string::npos)
    return fmt::format("the home of the account this runs as is a drive's root ({})", text_of(*home));
  // The added slash ends the match at a folder boundary: for home /home/u, /home/u/app passes and
  // /home/user2/app is refused. The home folder itself is refused too.
  if (!i.starts_with(h + "/"))
    return fmt::format("{} is not under the home of the account this runs as ({}): another account's uninstall",
                       text_of(install_dir), text_of(*home));
  return std::nullopt;
}

std::optional<std::string> remove_agent_files_at(const fs::path& install_dir, const std::optional<fs::path>& home,
                                                 const std::optional<fs::path>& settings, fs::path claude_dir,
                                                 const fs::path& codex_home) {
  // The refusal check and the settings read both come before the first deletion, so a returned
  // text means that nothing was removed.
  if (auto refusal = uninstall_refusal(install_dir, home)) return refusal;
  bool helper = false;
  if (settings) {
    auto read = cli::uninstall_settings(*settings);
    if (!read) return read.error();
    // A folder named in the settings takes precedence over the one the caller passed in.
    if (read->claude_config_dir) claude_dir = *read->claude_config_dir;
    helper = read->bus && kHelperInThisEdition;
  }
  take_back_at(install_dir, claude_dir, codex_home, helper);
  return std::nullopt;
}

void remove_agent_files(const std::optional<fs::path>& folder) {
  // Being static, the guard outlives this call, and logging is set up once however often the
  // function runs.
  static std::optional<ombrel_config_common::logging::WriterGuard> guard =
      ombrel_config_common::logging::init("agent-files", "info");
  const auto install = exe_dir();
  if (!install) {
    log::warn(kTarget, "agent files left alone: where this program lives is not known");
    return;
  }
  std::optional<fs::path> settings;
  if (folder) settings = *folder / ".ombrel" / "runner.toml";
  const auto home = ombrel_config_common::paths::home_dir();
  const auto refusal = remove_agent_files_at(*install, home, settings, ombrel_claude_state::ClaudeHome::from_env().dir,
                                             ombrel_codex_state::CodexHome::from_env().dir);
  if (refusal) {
    log::warn(kTarget, fmt::format("agent files left alone: {}", *refusal));
  } else {
    log::info(kTarget, "agent files: done");
  }
}

}  // namespace ombrel_runner::agent_message
