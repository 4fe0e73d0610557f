// The hub application object: the hub's one shared handle. Built once at
// start and kept for the life of the process; every hub task holds a copy
// (copies share everything).
//
// Members, in the order `build` makes them: the fan-out table (with the
// attention tracker over `attention` in the state root when the root
// resolves), the runner pool (configured runners dialled once), the dial-in
// registry, the control bus, the optional Noise static key pair with the
// operator's key text, the exposure settings, the pending store, the outlet
// slot (empty until `rebind_dial_in`) and the configuration. Beside them the
// advertisement slot, empty until an exposure change fills it.
//
// It also starts the hub's client tasks (`spawn_edge_a`, `spawn_control`)
// and owns the hub's presence on the network: the outlet listener, which
// exists only after a rebind, and the mDNS advertisement.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/blocking_pool.hpp"
#include "hub/authz.hpp"
#include "hub/client_edge.hpp"
#include "hub/config.hpp"
#include "hub/control/bus.hpp"
#include "hub/control/protocol.hpp"
#include "hub/discovery.hpp"
#include "hub/fanout.hpp"
#include "hub/hub_settings.hpp"
#include "hub/pending.hpp"
#include "hub/registry.hpp"
#include "hub/upstream/pool.hpp"

namespace ombrel_hub_engine::app {

inline constexpr std::string_view kTarget = "ombrel_hub_engine::app";

// Rebinding the outlet: tries, pause between them, listen backlog.
inline constexpr int kBindTries = 5;
inline constexpr std::chrono::milliseconds kBindPause{100};
inline constexpr int kBacklog = 1024;

// The hub's Noise identity when its key pair resolved.
struct NoiseIdentity {
  config::StaticKeypair pair;
  std::string public_hex;  // 64 lower-case hex digits
};

// A control session's fixed traits and timers.
struct ControlOptions {
  std::optional<std::string> user;
  bool read_only = false;
  bool loopback = true;
  // WebSocket links only: the keep-alive tick and the idle limit.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(20);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(50);
};

// What tests change of `build`.
struct BuildOptions {
  upstream::dial::DialOptions dial;
};

// The running outlet: its accept task and how to stop it.
class AcceptTask;

class App {
 public:
  // An empty handle, only to be assigned over (futures need one).
  App() = default;

  // Builds the members in order on `ex` (the hub's runtime); dials every
  // configured runner once.
  static boost::asio::awaitable<App> build(boost::asio::any_io_executor ex, config::HubConfig config,
                                           BuildOptions options = {});

  const fanout::Fanout& fanout() const;
  const upstream::pool::RunnerPool& pool() const;
  registry::Registry& registry() const;
  const control::ControlBus& bus() const;
  const std::optional<NoiseIdentity>& noise() const;
  // The operator's key text ("ombrel-runner setup --hub-key"), when the hub
  // has a key.
  const std::optional<std::string>& hub_key() const;
  hub_settings::SettingsRuntime& settings() const;
  const pending::PendingStore& pending() const;
  const config::HubConfig& config() const;
  boost::asio::any_io_executor executor() const;
  // The pool for blocking work (workspace reads and puts).
  ombrel_config_common::async::BlockingPool& blocking() const;

  // Starts a client session of the runner on the client's link, with no
  // Noise codec; returns at once.
  void spawn_edge_a(client_edge::ClientEdge edge, std::string runner_id, authz::SessionRole role) const;

  // Starts the desktop's control session for `user`: not read-only, from the
  // loopback address, no codec; returns at once.
  void spawn_control(client_edge::ClientEdge edge, std::optional<std::string> user) const;
  // The same with the session's traits given.
  void spawn_control(client_edge::ClientEdge edge, ControlOptions options) const;

  // Moves the outlet listener to `addr`: the old accept task ends (and its
  // socket closes) before the new bind; up to 5 tries 100 ms apart. Returns
  // the last bind error's text when every try failed, the outlet then down.
  boost::asio::awaitable<std::optional<std::string>> rebind_dial_in(boost::asio::ip::tcp::endpoint addr) const;
  // Starts the outlet's accept loop on a bound listener.
  std::shared_ptr<AcceptTask> spawn_dial_in_accept(boost::asio::ip::tcp::acceptor listener) const;
  // The address the outlet is bound to now, if any.
  boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> outlet_bound() const;

  // Starts an mDNS advertisement with the outlet's port as `enroll`; none
  // (logged) when it does not start.
  std::optional<ombrel_discovery::Advertisement> register_mdns(std::optional<std::uint16_t> enroll) const;
  // Whether the advertisement slot holds one.
  bool advertising() const;

  // The runner rows: configured runners first, then live links of other
  // runners.
  boost::asio::awaitable<std::vector<control::RunnerEntry>> runner_entries() const;
  // The runner rows and the pending rows, as "snapshot".
  boost::asio::awaitable<control::Snapshot> snapshot() const;

  // One exposure change after the session's own checks (exposure.cpp):
  // none when it committed, else why it was refused.
  boost::asio::awaitable<std::optional<control::ExposureRejection>> apply_exposure(
      std::uint64_t base_version, std::optional<bool> allow_remote_runners, std::optional<bool> advertise) const;

  struct Shared;

 private:
  explicit App(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The last steps of an accepted change, under the apply lock: save, set,
  // raise the version; gives the "hub_exposure" to broadcast.
  control::HubExposure commit_exposure(std::uint64_t checked_version, hub_settings::HubSettings pair) const;
  // Empties the advertisement slot or fills it, as the pair wants.
  void set_advertisement(std::optional<ombrel_discovery::Advertisement> ad) const;
  void drop_advertisement() const;

  std::shared_ptr<Shared> shared_;
};

// One row per configured runner, `online` false.
std::vector<control::RunnerEntry> configured_entries(const std::vector<config::RunnerConfig>& runners);

// Whether a configured address names this machine: a loopback address, or a
// host part (before the last colon) of "localhost" in any case.
bool names_this_machine(std::string_view addr);

}  // namespace ombrel_hub_engine::app
