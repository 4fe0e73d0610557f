#include "hub/exposure.hpp"

#include "common/logging.hpp"
#include "hub/app.hpp"

namespace ombrel_hub_engine::exposure {

boost::asio::ip::tcp::endpoint outlet_addr_for(const hub_settings::HubSettings& pair, std::uint16_t port) {
  using boost::asio::ip::address_v4;
  return {pair.allow_remote_runners ? address_v4::any() : address_v4::loopback(), port};
}

}  // namespace ombrel_hub_engine::exposure

namespace ombrel_hub_engine::app {

namespace asio = boost::asio;
namespace logging = ombrel_config_common::logging;
namespace rejection = control::rejection;

namespace {

// The registration waits until the responder has settled the name on the
// network, which takes seconds: it waits on the blocking pool, not on the
// hub's runtime. The name carries the outlet's port when it listens.
asio::awaitable<std::optional<ombrel_discovery::Advertisement>> registered(const App& app) {
  const auto bound = co_await app.outlet_bound();
  std::optional<std::uint16_t> enroll;
  if (bound) enroll = bound->port();
  // The App is reached through a pointer (the caller outlives the wait), and
  // the result is taken in its own statement: g++ 12 destroys an owning
  // lambda twice in `co_return co_await f(lambda)`, which freed the App.
  const App* hub = &app;
  auto advertisement = co_await app.blocking().run([hub, enroll] { return hub->register_mdns(enroll); });
  co_return advertisement;
}

}  // namespace

asio::awaitable<std::optional<control::ExposureRejection>> App::apply_exposure(
    std::uint64_t base_version, std::optional<bool> allow_remote_runners, std::optional<bool> advertise) const {
  auto& settings = this->settings();
  auto guard = co_await settings.apply_lock().lock();
  if (settings.corrupt()) co_return control::ExposureRejection(rejection::Corrupt{});
  const std::uint64_t version = settings.version();
  if (base_version != version) co_return control::ExposureRejection(rejection::Stale{version});

  const auto current = settings.current();
  const hub_settings::HubSettings next{allow_remote_runners.value_or(current.allow_remote_runners),
                                       advertise.value_or(current.advertise)};

  if (const auto& outlet = config().outlet_addr) {
    const auto old_addr = exposure::outlet_addr_for(current, outlet->port());
    const auto new_addr = exposure::outlet_addr_for(next, outlet->port());
    if (old_addr != new_addr) {
      drop_advertisement();
      if (auto bind_error = co_await rebind_dial_in(new_addr)) {
        if (auto rollback_error = co_await rebind_dial_in(old_addr)) {
          logging::event(logging::Level::error, kTarget,
                         "hub-outlet rollback ALSO failed after a bind error — dial-in is DOWN, operator must "
                         "restart the hub",
                         {{"addr", old_addr.address().to_string() + ":" + std::to_string(old_addr.port())},
                          {"error", *rollback_error}});
        } else if (exposure::advertisement_wanted(current)) {
          auto ad = co_await registered(*this);
          set_advertisement(std::move(ad));
        }
        co_return control::ExposureRejection(rejection::BindFailed{std::move(*bind_error)});
      }
    }
  }

  const bool wanted = exposure::advertisement_wanted(next);
  if (wanted && !advertising()) {
    auto ad = co_await registered(*this);
    if (ad) set_advertisement(std::move(ad));
  } else if (!wanted && advertising()) {
    drop_advertisement();
  }

  auto announced = commit_exposure(version, next);
  guard.unlock();
  bus().send(std::move(announced));
  co_return std::nullopt;
}

control::HubExposure App::commit_exposure(std::uint64_t checked_version, hub_settings::HubSettings pair) const {
  auto& settings = this->settings();
  const auto saved = hub_settings::save(pair);
  if (!saved) {
    logging::event(logging::Level::error, kTarget,
                   "hub-settings.toml persist failed — the live exposure changed, but a hub restart will forget it",
                   {{"error", saved.error().message}});
  }
  settings.set(pair.allow_remote_runners, pair.advertise);
  settings.set_version(checked_version + 1);
  // The caller broadcasts it once the apply lock is released.
  return control::HubExposure{.hub_id = std::nullopt,
                                  .version = checked_version + 1,
                                  .allow_remote_runners = pair.allow_remote_runners,
                                  .advertise = pair.advertise,
                                  .persisted = saved.has_value(),
                                  .hub_key = hub_key()};
}

}  // namespace ombrel_hub_engine::app
