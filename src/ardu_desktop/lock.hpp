// The data lock: one app process at a time owns a state root. The first
// takes the process lock "app" and writes which edition it is; a later one
// reads the record and either hands over to its own running instance or
// tells the user which app to quit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace ombrel_ardu_desktop::desktop {

// The edition this program is, as the record stores it.
inline constexpr std::string_view kEdition = "ardu";

struct Locked {
  std::string path;  // the lock file
};
struct HeldBySameEdition {};
// The holder is "zan" when the record says exactly that, else unknown.
struct HeldByOther {
  std::optional<std::string> holder;
};
struct NotLockable {
  std::error_code error;
};
using LockOutcome = std::variant<Locked, HeldBySameEdition, HeldByOther, NotLockable>;

using RetryRule = std::function<bool(const LockOutcome&)>;

// Attempts the lock, and again every 100 ms while `retry` matches the
// outcome and `wait` has not passed. Blocks the calling thread.
LockOutcome lock_data(const std::filesystem::path& root, std::chrono::milliseconds wait,
                      const RetryRule& retry);

// What the user reads when another edition holds the data.
std::string held_message(const std::optional<std::string>& holder);

// "{} is already running." for this app.
std::string already_running_message();

// Where the lock's log lines go.
inline constexpr std::string_view kLogTarget = "ombrel_ardu_desktop";

// The set-up hook's second attempt, made only when start-up found this
// edition holding the lock: retries for up to `wait` while it still does.
// Gives the status to exit with after `tell` has shown the user why (0 when
// the running instance stays, 1 when another edition holds the data), or
// none when set-up goes on: the lock taken, or the lock itself failing
// (logged; the app then runs without it).
std::optional<int> settle_second_instance(const std::filesystem::path& root, std::chrono::milliseconds wait,
                                          const std::function<void(const std::string&)>& tell);

}  // namespace ombrel_ardu_desktop::desktop
