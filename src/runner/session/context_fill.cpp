/*
 * Works out how full an agent's context is and how large its window is. fill_for takes the latest
 * usage from the agent's transcript or rollout and passes it through Readings, which keeps the
 * last known figures per agent, so a pass that finds nothing still has an answer. For Claude
 * sessions it then picks a window from usage, launch model or model name, and a compact limit from
 * environment, flag or settings files. Readings and SettingsCache guard their maps with their own
 * mutexes, while the per-session cells in Launch carry what must outlast one call.
 */
#include "runner/session/context_fill.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "claude_state/files.hpp"
#include "common/text.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::context {

namespace {

constexpr std::string_view kTarget = "ombrel_runner::context";
constexpr std::size_t kMaxReadings = 4096;
constexpr std::size_t kMaxSettings = 1024;
constexpr std::int64_t kSettledSeconds = 3;

namespace files = ombrel_claude_state::files;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Parses without exceptions; text that is not a JSON object gives empty settings. The two fields
// are read independently, so a model of the wrong type does not lose the window. A negative,
// fractional or quoted window is ignored, while 50000 is raised to 100000.
ClaudeSettings parse_settings(std::string_view text) {
  ClaudeSettings out;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  if (auto it = doc.find("model"); it != doc.end() && it->is_string()) {
    auto model = it->get<std::string>();
    if (!model.empty()) out.model = std::move(model);
  }
  if (auto it = doc.find("autoCompactWindow"); it != doc.end() && it->is_number_unsigned())
    out.auto_compact_window = clamp_window(it->get<std::uint64_t>());
  return out;
}

// A plain cast would wrap -1 to a huge value, so negative times become 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// ---- windows and settings ---------------------------------------------------

const std::vector<NativeWindow> NATIVE_WINDOWS = {
    {"claude-opus-5", "vendor model-configuration page, and a measurement", 1'000'000, "2026-10-02"},
    {"claude-sonnet-5", "vendor model-configuration page", 1'000'000, "2026-10-02"},
    {"claude-fable-5", "vendor model-configuration page", 1'000'000, "2026-10-02"},
};

std::optional<std::uint64_t> native_window(std::string_view model) {
  for (const auto& row : NATIVE_WINDOWS) {
    // A longer name matches only when a dash follows the row's name: "claude-opus-5-x" takes that
    // row, "claude-opus-50" does not.
    if (model == row.model) return row.window;
    if (model.size() > row.model.size() && model.starts_with(row.model) && model[row.model.size()] == '-')
      return row.window;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> claude_settings_paths(const std::optional<std::filesystem::path>& cwd,
                                                         const std::filesystem::path& config_dir) {
  // The order is the precedence: readers go through the list and stop at the first file that has
  // the value they want, so the local project file wins over the shared one, and both over the
  // configuration folder.
  std::vector<std::filesystem::path> out;
  if (cwd) {
    out.push_back(*cwd / ".claude" / "settings.local.json");
    out.push_back(*cwd / ".claude" / "settings.json");
  }
  out.push_back(config_dir / "settings.json");
  return out;
}

std::size_t SettingsCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::string>()(k.path);
  h = h * 1'000'003 ^ std::hash<std::uint64_t>()(k.size);
  h = h * 1'000'003 ^ std::hash<std::int64_t>()(k.sec);
  return h * 1'000'003 ^ std::hash<std::int64_t>()(k.nsec);
}

ClaudeSettings SettingsCache::read(const std::filesystem::path& path) {
  auto meta = files::stat(path);
  if (!meta) return {};
  // Stays empty when the modification time is missing or too recent, and the result is then
  // neither looked up nor stored. A file modified at second 100 is not cached at 102 but is at
  // 103, because two quick writes could leave the same size and time.
  std::optional<Key> key;
  if (meta->modified) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A file being written is read again on every call.
    if (now - meta->modified->sec >= kSettledSeconds)
      key = Key{path.native(), meta->size, meta->modified->sec, meta->modified->nsec};
  }
  if (key) {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(*key); it != map_.end()) return it->second;
  }
  // Opened without blocking; a FIFO, a folder or a file past 1 MiB reads as
  // nothing, so a foreign repository cannot stall the worker.
  ClaudeSettings out;
  if (auto text = files::read_whole(path, files::kSmallFileCap)) out = parse_settings(*text);
  if (key) {
    // The lock is not held while the file is read, so two threads may parse the same file at once;
    // insert_or_assign lets the later one overwrite the entry.
    std::lock_guard lock(mutex_);
    // Size and time are part of the key, so each edit of a file adds an entry and leaves the old
    // one behind. Emptying the map bounds that growth and costs only fresh reads.
    if (map_.size() >= kMaxSettings) map_.clear();
    map_.insert_or_assign(*key, out);
  }
  return out;
}

std::size_t SettingsCache::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

SettingsCache& process_settings_cache() {
  static SettingsCache cache;
  return cache;
}

ClaudeSettings read_claude_settings(const std::filesystem::path& path) { return process_settings_cache().read(path); }

std::optional<Window> window_for(bool above, const std::optional<std::string>& launch_model,
                                 std::string_view reading_model) {
  // Observed usage is the strongest evidence and comes first. Next is a launch model ending in
  // "[1m]" in either case, then the table lookup on the model the reading names. An unlisted model
  // leaves the window unknown.
  if (above) return Window{kLargeWindow, "usage"};
  if (launch_model) {
    auto m = lower_ascii(ombrel_config_common::trim(*launch_model));
    if (m.size() >= 4 && m.ends_with("[1m]")) return Window{kLargeWindow, "launch"};
  }
  if (auto w = native_window(reading_model)) return Window{*w, "model"};
  return std::nullopt;
}

// ---- the fill ---------------------------------------------------------------

ombrel_proto::Event Fill::event(const session::SessionId& session_id, std::uint64_t now_ms) const {
  ombrel_proto::Event::Context ev;
  ev.session_id = session_id;
  ev.used_tokens = used_tokens;
  ev.window_tokens = window_tokens;
  // Capped before the cast, since the event's field is signed and a larger value would turn
  // negative.
  ev.at = static_cast<std::int64_t>(std::min<std::uint64_t>(at, INT64_MAX));
  ev.model = model;
  ev.window_source = std::string(window_source);
  ev.compact_tokens = compact_tokens;
  if (cache) {
    ev.cache_at_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(cache->at_ms, INT64_MAX));
    ev.cache_ttl_s = cache->ttl_s;
  }
  ev.now_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms, INT64_MAX));
  ev.compact_at_percent = compact_at_percent;
  ev.compact_at_source = compact_at_source;
  ev.bg_tasks = bg_tasks;
  ev.agents = agents;
  ev.forks = forks;
  return ombrel_proto::Event(std::move(ev));
}

Readings::Answer Readings::remember(const std::string& agent_id, const Reading& reading, bool above,
                                    std::uint64_t window) {
  std::lock_guard lock(mutex_);
  // A full map is emptied only for an agent it does not hold yet, so known agents can go on
  // updating at the limit.
  if (map_.size() >= kMaxReadings && !map_.contains(agent_id)) map_.clear();
  Entry& e = map_[agent_id];
  // No model means this pass found no reading: the earlier figures stay and only a crossing is
  // added. An agent never read before gets an entry without a model, which callers take as no
  // fill. An empty string, by contrast, is a reading whose model is unnamed.
  if (!reading.model) {
    e.above = e.above || above;
  } else {
    std::string model = *reading.model;
    // An unnamed reading inherits the earlier name, so it does not count as a change of model. The
    // crossing therefore survives a drop in usage: after 250,000 tokens with the flag set, a
    // reading of 30,000 on the same model still answers above.
    if (model.empty() && e.model) model = *e.model;
    // A change of model forgets an earlier crossing of 200,000 tokens.
    if (e.model && !e.model->empty() && *e.model != model)
      e.above = above;
    else
      e.above = e.above || above;
    e.used = reading.used;
    e.at = reading.at;
    e.model = std::move(model);
    e.window = window;
  }
  return {e.used, e.at, e.model, e.window, e.above, e.warned};
}

void Readings::warn_larger_than_window(const std::string& agent_id, std::uint64_t used, std::string_view model) {
  {
    // The flag is set under the lock and the log written after it is released, so concurrent
    // callers produce one warning per entry. An agent without an entry is not warned about.
    std::lock_guard lock(mutex_);
    auto it = map_.find(agent_id);
    if (it == map_.end() || it->second.warned) return;
    it->second.warned = true;
  }
  log::warn(kTarget, "context fill is larger than the window it was matched to; reporting the window as unknown",
            {{"agent_id", agent_id}, {"used", used}, {"model", model}});
}

std::size_t Readings::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

Readings& process_readings() {
  static Readings readings;
  return readings;
}

namespace {

std::optional<Fill> codex_fill(const std::string& agent_id, const ombrel_codex_state::RolloutIndex& rollouts,
                               Readings& readings) {
  Readings::Reading reading;
  std::uint64_t window = 0;
  if (const auto* path = rollouts.by_id(agent_id)) {
    if (auto meta = ombrel_codex_state::read_rollout_meta(*path); meta && meta->usage) {
      // The empty model string marks the reading as present, which is what makes remember store
      // it.
      reading = {meta->usage->total_tokens, non_negative(meta->usage->at_ms), std::string()};
      window = meta->usage->context_window;
    }
  }
  auto answer = readings.remember(agent_id, reading, false, window);
  if (!answer.model) return std::nullopt;
  Fill fill;
  fill.used_tokens = answer.used;
  fill.at = answer.at;
  if (answer.window != 0) {
    // Usage above the window shows the match was wrong, so with 210,000 used against 200,000 the
    // window stays unset and the used figure is still reported.
    if (answer.used > answer.window) {
      readings.warn_larger_than_window(agent_id, answer.used, "codex");
    } else {
      fill.window_tokens = answer.window;
      fill.window_source = "rollout";
    }
  }
  return fill;
}

}  // namespace

std::optional<Fill> fill_for(bool is_codex, const std::optional<std::string>& agent_id,
                             const std::optional<std::filesystem::path>& cwd, const Launch& launch,
                             const std::filesystem::path& claude_config_dir,
                             const ombrel_claude_state::TranscriptIndex& transcripts,
                             const ombrel_codex_state::RolloutIndex& rollouts, FillCaches caches) {
  if (!agent_id) return std::nullopt;
  if (is_codex) return codex_fill(*agent_id, rollouts, caches.readings);

  // The session's own configuration folder, else the runner's.
  const std::filesystem::path config_dir =
      launch.claude_config_dir ? std::filesystem::path(*launch.claude_config_dir) : claude_config_dir;
  const auto settings_files = claude_settings_paths(cwd, config_dir);
  // The settings model is taken once per session and later edits do not change it; concurrent
  // callers wait here until it is set, so the read of it further down needs no lock. The compact
  // window below is looked up again on each fill instead.
  std::call_once(launch.settings_model->once, [&] {
    for (const auto& p : settings_files) {
      auto s = caches.settings.read(p);
      if (s.model) {
        launch.settings_model->model = std::move(s.model);
        break;
      }
    }
  });

  Readings::Reading reading;
  bool above = false;
  std::optional<CacheWrite> cache;
  if (const auto* path = transcripts.by_stem(*agent_id)) {
    if (auto meta = ombrel_claude_state::read_transcript_meta(*path); meta && meta->context) {
      const auto& c = *meta->context;
      reading = {c.used_tokens, non_negative(c.at_ms), c.model};
      above = c.over_200k;
      if (c.cache_at_ms) cache = CacheWrite{non_negative(*c.cache_at_ms), c.cache_ttl_s};
    }
  }
  auto answer = caches.readings.remember(*agent_id, reading, above, 0);
  if (!answer.model) return std::nullopt;
  const bool over = answer.used > kStandardWindow || answer.above;

  bool changed = false;
  {
    // The cell is shared through Launch, hence the lock. Once a second model name has been seen,
    // changed stays true even if the session goes back to the first one; unnamed readings are
    // ignored.
    std::lock_guard lock(launch.first_model->mutex);
    auto& first = *launch.first_model;
    if (!answer.model->empty()) {
      if (first.model.empty())
        first.model = *answer.model;
      else if (first.model != *answer.model)
        first.changed = true;
    }
    changed = first.changed;
  }

  std::optional<std::string> launch_model;
  // The launch setting describes the model the session began with, so it is dropped after a change
  // of model, and it is not needed once usage has settled the window. The flag beats the
  // environment, which beats the settings files.
  if (!over && !changed) {
    if (launch.model_flag)
      launch_model = launch.model_flag;
    else if (launch.model_env)
      launch_model = launch.model_env;
    else
      launch_model = launch.settings_model->model;
  }

  Fill fill;
  fill.used_tokens = answer.used;
  fill.at = answer.at;
  fill.model = *answer.model;
  if (auto w = window_for(over, launch_model, *answer.model)) {
    if (answer.used > w->tokens) {
      caches.readings.warn_larger_than_window(*agent_id, answer.used, *answer.model);
    } else {
      fill.window_tokens = w->tokens;
      fill.window_source = w->source;
    }
  }

  // The environment value wins over the flag. A flag of "auto" matches no branch, so the settings
  // files are not consulted and no limit is reported; they count only when no flag was read.
  std::optional<std::uint64_t> compact;
  if (launch.compact_env) {
    compact = launch.compact_env;
  } else if (launch.compact_flag.kind == CompactFlag::Kind::Value) {
    compact = launch.compact_flag.tokens;
  } else if (launch.compact_flag.kind == CompactFlag::Kind::None) {
    for (const auto& p : settings_files) {
      if (auto s = caches.settings.read(p); s.auto_compact_window) {
        compact = s.auto_compact_window;
        break;
      }
    }
  }
  // A limit counts only below a known window: 400,000 is kept against 1,000,000 but dropped
  // against 200,000 or an unknown window.
  if (compact && fill.window_tokens != 0 && *compact < fill.window_tokens) fill.compact_tokens = *compact;
  // Comes from this pass's transcript alone; unlike the token count, it is not remembered when a
  // later pass finds no reading.
  fill.cache = cache;
  return fill;
}

}  // namespace ombrel_runner::context
