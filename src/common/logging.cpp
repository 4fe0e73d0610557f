/*
 * Routes each event to the console and to a queued daily file, each behind its own filter. Setup
 * builds both outputs, publishes them through one atomic pointer and records the base directives;
 * emitting threads load that pointer and check the filters without taking a lock. An event that
 * passes is rendered once into an escaped payload that both outputs share. Later directive changes
 * swap the filters inside the published outputs and leave the outputs themselves in place.
 */
#include "common/logging.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/log_sinks.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace ombrel_config_common::logging {

namespace fs = std::filesystem;

namespace {

// One output's filter behind a reload handle. Readers take the current
// filter without a lock; a replaced filter stays alive (in `kept`) because a
// reader may still be looking at it. Replacements come from developer
// switches, a handful per run.
class FilterSlot {
 public:
  // Going through replace() means current_ is set before anyone can call enabled(), which
  // dereferences it without a null check.
  explicit FilterSlot(LogFilter filter) { replace(std::move(filter)); }

  bool enabled(Level level, std::string_view target) const noexcept {
    return current_.load(std::memory_order_acquire)->enabled(level, target);
  }

  // The mutex only orders writers among themselves. The filter is stored in kept_ before its
  // address is published, and the release store pairs with the acquire load in enabled(), so a
  // reader sees a fully built filter.
  void replace(LogFilter filter) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::make_unique<LogFilter>(std::move(filter)));
    current_.store(kept_.back().get(), std::memory_order_release);
  }

 private:
  std::atomic<const LogFilter*> current_{nullptr};
  std::mutex mutex_;
  std::vector<std::unique_ptr<LogFilter>> kept_;
};

struct Outputs {
  std::shared_ptr<FilterSlot> console_filter;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<FilterSlot> file_filter;  // null without a file output
  std::shared_ptr<FileQueueSink> file;
};

// The installed outputs. Installed sets are never freed (a thread may still
// be emitting through one); `init` runs once per process in practice.
std::atomic<const Outputs*> g_outputs{nullptr};
std::mutex g_install_mutex;
// Held by a plain pointer and not deleted, so the vector is not destroyed at process exit while
// other threads may still be emitting.
std::vector<std::unique_ptr<const Outputs>>* g_installed = new std::vector<std::unique_ptr<const Outputs>>();

// The directive lock and what it guards.
std::mutex g_directive_mutex;
// Empty until init() has run, which is how set_extra_directives() knows it is too early.
std::optional<std::string> g_base_directives;
std::vector<std::weak_ptr<FilterSlot>> g_reload_handles;

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Bytes from 0x80 up are not necessarily escaped; they only leave the fast path so that the
// decoder can judge them.
bool needs_escape(unsigned char c, bool quoted) noexcept {
  return c < 0x20 || c == 0x7F || c >= 0x80 || (quoted && (c == '"' || c == '\\'));
}

// Appends `text` with control characters and invalid bytes escaped, cut
// after `max_chars` characters (0: no cut).
void append_escaped(fmt::memory_buffer& out, std::string_view text, bool quoted,
                    std::size_t max_chars) {
  if (quoted) out.push_back('"');
  std::size_t i = 0;
  // Fast path: a run of plain ASCII goes in at once.
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]), quoted)) ++i;
  // Everything passed so far is ASCII, so here the byte index is also the character count.
  if (max_chars != 0 && i > max_chars) i = max_chars;
  out.append(text.data(), text.data() + i);
  std::size_t chars = i;
  while (i < text.size()) {
    // Reached only while input remains, so a value of exactly 256 characters gets no "…" while one
    // of 257 does. The limit counts input characters: a newline counts once although its escape
    // takes two.
    if (max_chars != 0 && chars == max_chars) {
      out.append(std::string_view("…"));
      break;
    }
    const auto c = decode_utf8(text, i);
    const char32_t cp = c.code_point;
    if (!c.valid) {
      // Each byte of an invalid sequence is shown in hex, such as \xff, but the whole sequence
      // counts as one character.
      for (std::size_t k = 0; k < c.length; ++k) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
    } else if (cp == '\n') {
      out.append(std::string_view("\\n"));
    } else if (cp == '\r') {
      out.append(std::string_view("\\r"));
    } else if (cp == '\t') {
      out.append(std::string_view("\\t"));
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (quoted && (cp == '"' || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else {
      out.append(text.data() + i, text.data() + i + c.length);
    }
    i += c.length;
    ++chars;
  }
  if (quoted) out.push_back('"');
}

// SPDLOG_LEVEL when it is text that parses, else the default list.
std::string base_directives(std::string_view default_directives) {
  // The blank check matters because an empty list parses well and gives a filter with everything
  // off; without it, a blank variable would silence the log.
  if (const char* env = std::getenv("SPDLOG_LEVEL");
      env != nullptr && is_utf8(env) && !trim(env).empty() && LogFilter::parse(env)) {
    return env;
  }
  return std::string(default_directives);
}

// The set is stored before its address is published, so a thread that loads the pointer finds it
// complete.
void install(std::unique_ptr<const Outputs> outputs) {
  std::lock_guard lock(g_install_mutex);
  g_installed->push_back(std::move(outputs));
  g_outputs.store(g_installed->back().get(), std::memory_order_release);
}

}  // namespace

// The installed outputs also hold the queue and are not freed, so the queue's own destructor
// cannot be relied on to drain it. Closing it here does that when the last owner of the state
// goes; events after that still reach a live object, which counts them as dropped.
struct WriterGuard::State {
  std::shared_ptr<FileQueueSink> queue;
  ~State() {
    if (queue) queue->close();
  }
};

WriterGuard::WriterGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
WriterGuard::WriterGuard(WriterGuard&&) noexcept = default;
// Assigning over a guard releases the state it held, which closes that queue if nothing else
// shares the state.
WriterGuard& WriterGuard::operator=(WriterGuard&&) noexcept = default;
WriterGuard::~WriterGuard() = default;

bool enabled(Level level, std::string_view target) noexcept {
  const Outputs* out = g_outputs.load(std::memory_order_acquire);
  if (out == nullptr) return false;
  return out->console_filter->enabled(level, target) ||
         (out->file_filter && out->file_filter->enabled(level, target));
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Outputs* out = g_outputs.load(std::memory_order_acquire);
  if (out == nullptr) return;
  // Each filter is asked once, before any formatting, so a refused event costs two lookups at the
  // most and allocates no payload.
  const bool to_console = out->console_filter->enabled(level, target);
  const bool to_file = out->file_filter && out->file_filter->enabled(level, target);
  if (!to_console && !to_file) return;
  try {
    fmt::memory_buffer payload;
    append_escaped(payload, message, false, 0);
    // Fields follow the message as " name=value": "spawn failed" with a pid of 42 becomes "spawn
    // failed pid=42". Names are written as they are, without escaping.
    for (const Field& f : fields) {
      payload.push_back(' ');
      payload.append(f.name());
      payload.push_back('=');
      append_escaped(payload, f.value(), f.quoted(), kMaxFieldChars);
    }
    // This constructor stamps the current time, so both outputs show the same one. The message
    // only views target and payload, which stay alive until both calls below return.
    const spdlog::details::log_msg msg(spdlog::source_loc{},
                                       spdlog::string_view_t(target.data(), target.size()),
                                       to_spdlog(level),
                                       spdlog::string_view_t(payload.data(), payload.size()));
    if (to_console) out->console->log(msg);
    if (to_file) out->file->log(msg);
  } catch (...) {
    // Logging never fails its caller; an event that cannot be written is lost.
  }
}

std::optional<WriterGuard> init(std::string_view name, std::string_view default_directives) {
  const std::string base = base_directives(default_directives);
  // If even the default list does not parse, the empty filter turns everything off instead of
  // failing.
  const LogFilter filter = LogFilter::parse(base).value_or(LogFilter{});

  auto outputs = std::make_unique<Outputs>();
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1;
  auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  console->set_formatter(std::make_unique<LineFormatter>());
  outputs->console = std::move(console);
  outputs->console_filter = std::make_shared<FilterSlot>(filter);

  std::optional<WriterGuard> guard;
  if (const auto root = paths::ombrel_dir()) {
    const fs::path logs = *root / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (!ec) {
      auto daily = std::make_shared<DailyFileSink>(logs, std::string(name));
      // The file is opened before the queue is made, so a failure leaves no writer thread behind
      // and the console works alone.
      if (daily->open_today()) {
        auto queue = std::make_shared<FileQueueSink>(std::move(daily), kFileQueueLines);
        outputs->file = queue;
        outputs->file_filter = std::make_shared<FilterSlot>(filter);
        auto state = std::make_shared<WriterGuard::State>();
        state->queue = std::move(queue);
        guard.emplace(std::move(state));
      }
    }
  }

  // Taken before the outputs are moved away. The handles are weak, so they do not extend the life
  // of a slot.
  std::vector<std::weak_ptr<FilterSlot>> handles{outputs->console_filter};
  if (outputs->file_filter) handles.push_back(outputs->file_filter);
  install(std::move(outputs));

  // A second init() overwrites both values, so later directive changes reach only the newest
  // outputs.
  std::lock_guard lock(g_directive_mutex);
  g_base_directives = base;
  g_reload_handles = std::move(handles);
  return guard;
}

bool set_extra_directives(const std::vector<std::string>& extra) {
  std::lock_guard lock(g_directive_mutex);
  if (!g_base_directives) return false;
  std::string joined;
  const auto add = [&](std::string_view entry) {
    // Skipping blank entries also avoids needless commas: "warn" with the extras " " and
    // "ombrel_runner=debug" gives "warn,ombrel_runner=debug". Extras come last, so they win over
    // base directives for the same target.
    if (trim(entry).empty()) return;
    if (!joined.empty()) joined.push_back(',');
    joined.append(entry);
  };
  add(*g_base_directives);
  for (const auto& entry : extra) add(entry);
  // The whole list is parsed once before any slot is touched, so a bad entry cannot leave console
  // and file with different filters.
  const auto filter = LogFilter::parse(joined);
  if (!filter) return false;
  for (const auto& handle : g_reload_handles) {
    if (auto slot = handle.lock()) slot->replace(*filter);
  }
  return true;
}

}  // namespace ombrel_config_common::logging
