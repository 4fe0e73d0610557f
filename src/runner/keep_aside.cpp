/*
 * Renames a file within its own folder and logs the outcome, reporting failure through the return
 * value.
 */
#include "runner/keep_aside.hpp"

#include <string>
#include <system_error>

#include "common/logging.hpp"
#include "common/time.hpp"

namespace ombrel_runner::stored {

namespace logging = ombrel_config_common::logging;

bool keep_aside(const std::filesystem::path& path, std::string_view target, std::string_view kept_message) {
  std::filesystem::path kept = path;
  // Appends to the whole name without a separator, so "a.json" at 1000 ms becomes
  // "a.json.unreadable-1000" and keeps its old ending.
  kept += ".unreadable-" + std::to_string(ombrel_config_common::epoch_ms_now());
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  if (ec) {
    logging::event(logging::Level::warn, target, "the unreadable file could not be kept aside",
                   {{"path", path}, {"error", ec.message()}});
    return false;
  }
  logging::event(logging::Level::warn, target, kept_message, {{"path", path}, {"kept", kept}});
  return true;
}

}  // namespace ombrel_runner::stored
