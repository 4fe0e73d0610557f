// Structured logging: each event has a level, a target (the emitting module's
// path, such as "ombrel_runner::session"), a message and named fields. `init`
// sends events to standard output and to a daily file under the state root;
// before `init` events go nowhere.
//
//   namespace logging = ombrel_config_common::logging;
//   logging::event(logging::Level::warn, "ombrel_runner::session", "spawn failed",
//                  {{"path", path.native()}, {"pid", pid}});
//   OMBREL_LOG(logging::Level::debug, kTarget, "resize", {"rows", rows});  // fields built only when enabled
//
// Field values are escaped (control characters, invalid UTF-8) and cut at
// 256 characters, so a value that came from outside cannot forge or flood a
// line. The message is escaped too but not cut.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_filter.hpp"

namespace ombrel_config_common::logging {

// The filter list the desktop shell starts with.
inline constexpr std::string_view kDefaultDirectives =
    "warn,ombrel_hub_engine=info,ombrel_runner=info,ombrel_ardu_core=info,"
    "ombrel_ardu_desktop=info,ombrel_ardu=info,ombrel_client_core=info";

// The longest field value written, in characters; longer ones end in "…".
inline constexpr std::size_t kMaxFieldChars = 256;

// The most lines that wait for the file writer; a line that finds the queue
// full is dropped, so the emitting thread never waits.
inline constexpr std::size_t kFileQueueLines = 128'000;

class Field {
 public:
  // Text values are written quoted, other values as fmt formats them.
  Field(std::string_view name, std::string_view value) : name_(name), text_(value), quoted_(true) {}
  Field(std::string_view name, const char* value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, const std::string& value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, const std::filesystem::path& value) : Field(name, value.native()) {}
  template <class T>
    requires(!std::convertible_to<const T&, std::string_view> &&
             !std::same_as<T, std::filesystem::path>)
  Field(std::string_view name, const T& value)
      : name_(name), owned_(fmt::to_string(value)), text_(owned_), quoted_(false) {}

  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  std::string_view name() const noexcept { return name_; }
  std::string_view value() const noexcept { return text_; }
  bool quoted() const noexcept { return quoted_; }

 private:
  std::string_view name_;
  std::string owned_;
  std::string_view text_;
  bool quoted_;
};

// True when some output would write an event of this level and target.
bool enabled(Level level, std::string_view target) noexcept;

// Emits one event to every output whose filter lets it pass.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Keeps the file writer running; dropping it writes out the queued lines and
// ends the writer thread. Keep it until the process ends.
class WriterGuard {
 public:
  struct State;
  explicit WriterGuard(std::shared_ptr<State> state);
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;
  ~WriterGuard();

 private:
  std::shared_ptr<State> state_;
};

// Sets up logging once per process: the filter is SPDLOG_LEVEL when it holds
// a valid directive list, else `default_directives`; console lines go to
// standard output (coloured only when NO_COLOR is unset or empty and standard
// output is a terminal); file lines to logs/<name>.log.<UTC date> under the
// state root. Returns the writer guard, or none when there is no file output
// (no state root, or no logs folder).
std::optional<WriterGuard> init(std::string_view name, std::string_view default_directives);

// Replaces the filters by the base directives followed by `extra` (blank
// entries dropped). Not cumulative: an empty list returns to the base. False,
// changing nothing, before `init` or when the joined list does not parse.
bool set_extra_directives(const std::vector<std::string>& extra);

}  // namespace ombrel_config_common::logging

// Emits an event, building its fields only when some output wants it.
#define OMBREL_LOG(level, target, message, ...)                                           \
  do {                                                                                    \
    if (::ombrel_config_common::logging::enabled((level), (target)))                      \
      ::ombrel_config_common::logging::event((level), (target), (message), {__VA_ARGS__}); \
  } while (0)
