// The update state shared by the page and the update code: the preferences
// and the current status under one lock, pushed to the page as one whole
// `UpdateState` on "ombrel://update" after every change, and answered by
// `update_state`. Events are emitted after the lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_core/app_handle.hpp"
#include "client_core/update/installability.hpp"
#include "client_core/update/prefs.hpp"

namespace ombrel_client_core::update {

inline constexpr std::string_view kUpdateEvent = "ombrel://update";

namespace status {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  std::string version;
  std::optional<std::string> notes;
  bool declined = false;
};
struct Downloading {
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Installing {
  std::string version;
};
struct CheckFailed {
  std::string error;
};
struct Failed {
  std::string error;
};
}  // namespace status

using UpdateStatus = std::variant<status::Idle, status::Checking, status::UpToDate, status::Available,
                                  status::Downloading, status::Installing, status::CheckFailed, status::Failed>;

nlohmann::ordered_json status_json(const UpdateStatus& s);

inline constexpr std::uint64_t kSoftAge = 15'811'200;   // 183 days
inline constexpr std::uint64_t kFirmAge = 18'403'200;   // 213 days
inline constexpr std::uint64_t kSnoozeWindow = 604'800;  // 7 days

enum class AgeNotice { soft, firm };
std::optional<AgeNotice> age_notice(std::uint64_t now, std::uint64_t build_time,
                                    std::optional<std::uint64_t> snoozed_at);

// What the build and the shell give the updater.
struct Config {
  std::string current = "1.0.32";  // the running version
  std::string build;                // the source revision
  // When the program was built (seconds since the epoch): the commit's
  // time, or SOURCE_DATE_EPOCH, fixed by the build; the age notice counts
  // from it.
  std::uint64_t build_time = 0;
  // The feed's configured endpoints (the first counts) and the minisign
  // public key (base64 of the key file); both empty in a build without a feed.
  std::vector<std::string> endpoints;
  std::string pubkey;
  // The manual download page; none in a build without a feed.
  std::optional<std::string> download_url;
  // The running executable; none when it cannot be told.
  std::function<std::optional<std::filesystem::path>()> executable = running_executable;
  std::function<std::uint64_t()> now = epoch_seconds_now;
  // Asks the shell to quit as at an ordinary quit and to start `program`
  // with the old arguments once the loop has ended and the data lock is
  // closed. Unset: the install reports success and nothing restarts.
  std::function<void(std::filesystem::path program)> relaunch;
};

class Updates {
 public:
  Updates(bool owns_updates, bool hide_download_url, Config config, Prefs prefs)
      : owns_updates(owns_updates), hide_download_url(hide_download_url), config(std::move(config)),
        prefs(std::move(prefs)) {}

  // Reads `update.json` from the state root; the status starts idle.
  static std::shared_ptr<Updates> load_with_ownership(bool owns_updates, bool hide_download_url, Config config);

  const bool owns_updates;
  const bool hide_download_url;
  const Config config;

  std::mutex lock;
  Prefs prefs;                          // under `lock`
  UpdateStatus status = status::Idle{};  // under `lock`
};

// The state as the page gets it; `lock` held.
nlohmann::ordered_json build_state(const Updates& u);

// Emits on the main thread; false when the event could not be sent.
bool emit_state(const App& app, const nlohmann::ordered_json& state);

// Replaces the status and publishes the new state; nothing without `u`.
void set(const App& app, Updates* u, UpdateStatus s);

// The commands of the page.
nlohmann::ordered_json update_state(Updates& u);
void update_dismiss(const App& app, Updates& u, const std::string& version);
void update_age_snooze(const App& app, Updates& u);

}  // namespace ombrel_client_core::update
