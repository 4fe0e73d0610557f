/*
 * Turns one claim of the process lock "app" into an outcome, repeats the claim for as long as a
 * caller's rule asks for it, and words the result for the user. Two places carry the state: the
 * lock says whether the root is taken, and the "edition" record in the store says by whom. The
 * claimant writes that record only after it holds the lock, and a process that finds the lock
 * taken only reads it. Start-up's second attempt runs through the same loop and maps the final
 * outcome to an exit status or to none.
 */
#include "ardu_desktop/lock.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "microstore/store.hpp"
#include "proclock/proclock.hpp"

namespace ombrel_ardu_desktop::desktop {

namespace {

constexpr std::string_view kAppName = "Ombrel Vask";
constexpr std::chrono::milliseconds kStep{100};

std::string app_name_of(std::string_view edition) {
  return edition == "zan" ? "Ombrel Vask Zan" : std::string(kAppName);
}

LockOutcome attempt_once(const std::filesystem::path& root) {
  auto attempt = ombrel_proclock::attempt(root, "app");
  if (!attempt) return NotLockable{attempt.error()};
  if (auto* claimed = std::get_if<ombrel_proclock::Claimed>(&*attempt)) {
    // The lock is ours whether or not the record can be written.
    if (auto store = ombrel_microstore::Store::open(root, "app")) {
      (void)store->set("edition", kEdition);
    }
    return Locked{claimed->path};
  }
  auto store = ombrel_microstore::Store::open(root, "app");
  // A store that cannot be opened, or a record that is missing or unfamiliar, still means the lock
  // is held, so the answer is a holder without a name rather than a failure.
  if (!store) return HeldByOther{};
  const auto edition = store->get("edition");
  if (edition == kEdition) return HeldBySameEdition{};
  if (edition == "zan") return HeldByOther{"zan"};
  return HeldByOther{};
}

}  // namespace

LockOutcome lock_data(const std::filesystem::path& root, std::chrono::milliseconds wait,
                      const RetryRule& retry) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The attempt comes before the deadline check, so a wait of zero still tries once. The sleep
    // is not cut to the deadline: with a wait of 250 ms and quick attempts, tries fall at about 0,
    // 100, 200 and 300 ms, and the last one returns whatever it found.
    LockOutcome outcome = attempt_once(root);
    if (!retry(outcome) || std::chrono::steady_clock::now() >= deadline) return outcome;
    std::this_thread::sleep_for(kStep);  // resumed after a signal for the rest of the step
  }
}

std::string held_message(const std::optional<std::string>& holder) {
  if (!holder) {
    return fmt::format("Another {} app is running and has your sessions. Quit it first, then start {}.",
                       kAppName, kAppName);
  }
  return fmt::format("{} is running and has your sessions. Quit it first, then start {}.",
                     app_name_of(*holder), kAppName);
}

std::string already_running_message() { return fmt::format("{} is already running.", kAppName); }

std::optional<int> settle_second_instance(const std::filesystem::path& root, std::chrono::milliseconds wait,
                                          const std::function<void(const std::string&)>& tell) {
  namespace log = ombrel_config_common::logging;
  // Retrying stops at the first outcome other than this edition holding the lock, so another
  // edition taking over is reported without using up the wait.
  const auto again = lock_data(root, wait, [](const LockOutcome& o) { return std::holds_alternative<HeldBySameEdition>(o); });
  if (std::holds_alternative<HeldBySameEdition>(again)) {
    log::event(log::Level::warn, kLogTarget,
               "the data is held by a running instance of this app, not starting a second one");
    tell(already_running_message());
    return 0;
  }
  if (auto* other = std::get_if<HeldByOther>(&again)) {
    tell(held_message(other->holder));
    return 1;
  }
  if (auto* failed = std::get_if<NotLockable>(&again)) {
    log::event(log::Level::warn, kLogTarget, "the data could not be locked, running without the lock",
               {{"error", failed->error.message()}});
  }
  return std::nullopt;
}

}  // namespace ombrel_ardu_desktop::desktop
