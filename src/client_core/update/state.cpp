/*
 * Changes the shared update state and hands it on as JSON. A new status, a dismissed version or a
 * snooze follows one path: take the lock, edit, build a full snapshot with `build_state`, release
 * the lock, publish the snapshot. `update_state` builds the same snapshot and returns it instead.
 * The age notice is not stored but worked out for each snapshot from the clock, the build time and
 * the last snooze.
 */
#include "client_core/update/state.hpp"

#include "common/logging.hpp"

namespace ombrel_client_core::update {

namespace log = ombrel_config_common::logging;
using oj = nlohmann::ordered_json;

namespace {

// Joins the lambdas into one visitor by inheriting their call operators. A status kind added to
// the variant without a lambda here fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

oj opt(const std::optional<std::string>& s) { return s ? oj(*s) : oj(nullptr); }

void publish(const App& app, const oj& state) {
  if (!emit_state(app, state))
    OMBREL_LOG(log::Level::warn, kLogTarget, "cannot emit update state", {"error", "the page could not be reached"});
}

}  // namespace

oj status_json(const UpdateStatus& s) {
  oj j;
  std::visit(Overload{
                 [&](const status::Idle&) { j["kind"] = "idle"; },
                 [&](const status::Checking&) { j["kind"] = "checking"; },
                 [&](const status::UpToDate&) { j["kind"] = "upToDate"; },
                 [&](const status::Available& a) {
                   j["kind"] = "available";
                   j["version"] = a.version;
                   j["notes"] = opt(a.notes);
                   j["declined"] = a.declined;
                 },
                 [&](const status::Downloading& d) {
                   j["kind"] = "downloading";
                   j["version"] = d.version;
                   j["downloaded"] = d.downloaded;
                   j["total"] = d.total ? oj(*d.total) : oj(nullptr);
                 },
                 [&](const status::Installing& i) {
                   j["kind"] = "installing";
                   j["version"] = i.version;
                 },
                 [&](const status::CheckFailed& f) {
                   j["kind"] = "checkFailed";
                   j["error"] = f.error;
                 },
                 [&](const status::Failed& f) {
                   j["kind"] = "failed";
                   j["error"] = f.error;
                 },
             },
             s);
  return j;
}

// A firm notice ignores the snooze; only a soft one can be put off. At an age of 200 days
// (17,280,000 s, between the two limits) a snooze 3 days old gives none, and one exactly 7 days
// old gives soft again.
std::optional<AgeNotice> age_notice(std::uint64_t now, std::uint64_t build_time,
                                    std::optional<std::uint64_t> snoozed_at) {
  // The subtraction below is unsigned and would wrap to a huge age, and so to a firm notice.
  if (now < build_time) return std::nullopt;
  const std::uint64_t age = now - build_time;
  if (age >= kFirmAge) return AgeNotice::firm;
  if (age < kSoftAge) return std::nullopt;
  // A snooze time later than `now` does not count; without that test its difference would wrap as
  // well.
  if (snoozed_at && *snoozed_at <= now && now - *snoozed_at < kSnoozeWindow) return std::nullopt;
  return AgeNotice::soft;
}

std::shared_ptr<Updates> Updates::load_with_ownership(bool owns_updates, bool hide_download_url, Config config) {
  return std::make_shared<Updates>(owns_updates, hide_download_url, std::move(config), load_prefs());
}

oj build_state(const Updates& u) {
  const auto& c = u.config;
  const std::uint64_t now = c.now ? c.now() : epoch_seconds_now();
  const auto notice = age_notice(now, c.build_time, u.prefs.age_snoozed_at);
  oj j;
  j["status"] = status_json(u.status);
  j["channel"] = channel_name(u.prefs.channel);
  j["current"] = c.current;
  j["build"] = c.build;
  j["ageNotice"] = !notice ? oj(nullptr) : oj(*notice == AgeNotice::firm ? "firm" : "soft");
  j["install"] = installability_json(installability(c.executable ? c.executable() : std::nullopt));
  j["downloadUrl"] = u.hide_download_url ? oj(nullptr) : opt(c.download_url);
  return j;
}

bool emit_state(const App& app, const oj& state) {
  if (!app) return false;
  // With the `replace` handler, invalid UTF-8 in a text such as an error message becomes a
  // replacement character; the default handler would throw.
  auto payload = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return on_main<bool>(app, [app, payload = std::move(payload)] { return app->emit(kUpdateEvent, payload); }, false);
}

void set(const App& app, Updates* u, UpdateStatus s) {
  if (u == nullptr) return;
  oj state;
  {
    std::lock_guard lock(u->lock);
    u->status = std::move(s);
    state = build_state(*u);
  }
  publish(app, state);
}

oj update_state(Updates& u) {
  std::lock_guard lock(u.lock);
  return build_state(u);
}

void update_dismiss(const App& app, Updates& u, const std::string& version) {
  oj state;
  {
    std::lock_guard lock(u.lock);
    u.prefs.declined = version;
    // Saved with the lock still held, so that two changes reach the file in the order they were
    // made.
    save_prefs(u.prefs);
    // The preference is kept whatever the status is, but the current offer is marked only when it
    // is this version: dismissing 1.2.0 while 1.3.0 is offered leaves the offer as it is.
    if (auto* a = std::get_if<status::Available>(&u.status); a && a->version == version) a->declined = true;
    state = build_state(u);
  }
  publish(app, state);
}

void update_age_snooze(const App& app, Updates& u) {
  oj state;
  {
    std::lock_guard lock(u.lock);
    // The same clock as in `build_state`, so the snapshot below already has a soft notice
    // silenced; a firm one stays.
    u.prefs.age_snoozed_at = u.config.now ? u.config.now() : epoch_seconds_now();
    save_prefs(u.prefs);
    state = build_state(u);
  }
  publish(app, state);
}

}  // namespace ombrel_client_core::update
