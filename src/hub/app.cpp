/*
 * Builds the hub's shared state and runs its listening side: App::build assembles one Shared
 * object, and the App methods reach it through shared_. The outlet part binds a socket, runs an
 * accept loop on it and swaps both for new ones on a rebind, one rebind at a time under
 * outlet_mutex. Edge and control connections go to coroutines of their own, which the caller does
 * not wait for. The rest keeps the LAN advertisement under ad_mutex and reports runner rows that
 * merge the configured runners with the pool's live links.
 */
#include "hub/app.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/mutex.hpp"
#include "common/async/oneshot.hpp"
#include "common/hostname.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "hub/control/session.hpp"
#include "hub/dial_in/accept.hpp"
#include "hub/edge_a.hpp"
#include "transport/addr.hpp"
#include "transport/pair.hpp"

namespace ombrel_hub_engine::app {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
namespace logging = ombrel_config_common::logging;
using tcp = asio::ip::tcp;

// The outlet's accept task: the listener it owns and the signal of its end.
class AcceptTask {
 public:
  AcceptTask(std::shared_ptr<tcp::acceptor> listener, async::OneshotReceiver<bool> ended)
      : listener_(std::move(listener)), ended_(std::move(ended)) {}

  // Closes the listener on its own executor and waits until the loop has
  // ended, so the listening socket is gone when this returns.
  asio::awaitable<void> stop() {
    auto listener = listener_;
    // An acceptor must not be used from two threads at once, so the close is posted to the
    // executor the accept loop runs on instead of being done here. The lambda holds its own
    // reference, which keeps the acceptor alive until the close has run.
    asio::post(listener->get_executor(), [listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
    // The signal is sent once, by run_accept after its own close. So stop() is meant for one
    // caller, which rebind_dial_in ensures by taking the outlet out of Shared first.
    co_await ended_.receive();
  }

 private:
  std::shared_ptr<tcp::acceptor> listener_;
  async::OneshotReceiver<bool> ended_;
};

// The listener now in use: the address it holds, with the port the system chose if 0 was asked
// for, and the task that can stop it.
struct Outlet {
  tcp::endpoint addr;
  std::shared_ptr<AcceptTask> task;
};

// The state behind an App. The const methods of App can still change it, because const covers only
// the pointer to it. The designated initializers in App::build must keep the order of these
// members.
struct App::Shared {
  asio::any_io_executor ex;
  fanout::Fanout fanout;
  upstream::pool::RunnerPool pool;
  std::shared_ptr<registry::Registry> registry;
  control::ControlBus bus;
  // Set together with hub_key in App::build: both are present, or both are empty when keys are
  // turned off or the key pair could not be resolved.
  std::optional<NoiseIdentity> noise;
  std::optional<std::string> hub_key;
  std::shared_ptr<hub_settings::SettingsRuntime> settings;
  pending::PendingStore pending;
  // An async mutex because rebind_dial_in keeps it locked across co_await, where a std::mutex
  // would block a thread and might be unlocked from another one.
  async::AsyncMutex outlet_mutex;
  std::optional<Outlet> outlet;  // under outlet_mutex
  config::HubConfig config;
  std::unique_ptr<async::BlockingPool> blocking;

  // A plain mutex is enough here: its holders only look at or swap the value and never suspend.
  std::mutex ad_mutex;
  std::optional<ombrel_discovery::Advertisement> ad;  // under ad_mutex
};

namespace {

fanout::Fanout make_fanout() {
  auto root = ombrel_config_common::paths::ombrel_dir();
  // Without a base directory there is nowhere to keep the attention data, so the fanout is made
  // without a tracker.
  if (!root) return fanout::Fanout();
  return fanout::Fanout(attention::AttentionTracker(*root / "attention"));
}

asio::awaitable<void> run_accept(std::shared_ptr<tcp::acceptor> listener, dial_in::AcceptContext context,
                                 async::OneshotSender<bool> ended) {
  // An exception from the loop ends here so that the close and the end signal below still happen;
  // stop() waits for that signal.
  try {
    co_await dial_in::accept_loop(listener, std::move(context));
  } catch (const std::exception&) {
  }
  // The loop may end without stop() having closed the listener, so it is closed here too; a second
  // close does no harm. It must come before the signal, because a waiting rebind may bind the same
  // port as soon as it wakes.
  boost::system::error_code ignored;
  listener->close(ignored);
  ended.send(true);
}

// One bind try; the listener or the error's text.
std::expected<tcp::acceptor, std::string> bind_once(const asio::any_io_executor& ex, const tcp::endpoint& addr) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(addr.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
  // the end. The reuse option has to be set before bind to have an effect on it; it lets a rebind
  // take a port whose old connections are still winding down.
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(addr, ec);
  if (!ec) listener.listen(kBacklog, ec);
  if (ec) {
    boost::system::error_code ignored;
    listener.close(ignored);
    return std::unexpected(ec.message());
  }
  return listener;
}

// Written with fmt, not std::string's operator+ on short literals: g++ 12
// at -O2 inlines those and then reports false -Wstringop-overflow and
// -Wrestrict warnings from char_traits' memcpy (a fault of that compiler's
// optimizer, which loses the bound of the lengths involved).
std::string endpoint_text(const tcp::endpoint& e) {
  const std::string address = e.address().to_string();
  return e.address().is_v6() ? fmt::format("[{}]:{}", address, e.port()) : fmt::format("{}:{}", address, e.port());
}

}  // namespace

// Accepts what the transport calls local, and also the name localhost in any letter case, with or
// without a port. For "LocalHost:7000" the last colon is at 9, the host is "LocalHost", and it
// matches once lowered.
bool names_this_machine(std::string_view addr) {
  if (ombrel_transport::addr_is_local(addr)) return true;
  const auto colon = addr.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  constexpr std::string_view kLocalhost = "localhost";
  // The size check must come first: std::equal is given no end for the second range and would read
  // past kLocalhost on a longer host.
  return host.size() == kLocalhost.size() &&
         std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// One row per configured runner, in the order of the configuration. Rows start offline with no
// version; runner_entries() fills in the online flag.
std::vector<control::RunnerEntry> configured_entries(const std::vector<config::RunnerConfig>& runners) {
  std::vector<control::RunnerEntry> rows;
  rows.reserve(runners.size());
  for (const auto& r : runners) {
    std::string label = r.label;
    // A label from the configuration wins. Only a runner on this machine borrows the short host
    // name; a remote one without a label keeps an empty label.
    if (label.empty() && names_this_machine(r.addr))
      label = ombrel_config_common::hostname::machine_hostname_short().value_or("");
    rows.push_back(control::RunnerEntry{.id = r.id,
                                        .label = std::move(label),
                                        .provider_id = "",
                                        .addr = r.addr,
                                        .online = false,
                                        .kind = control::RunnerKind::Configured,
                                        .version = ""});
  }
  return rows;
}

// The fanout, the bus and the configuration are used by the steps below before they are moved into
// Shared, so those uses must stay above its construction.
asio::awaitable<App> App::build(asio::any_io_executor ex, config::HubConfig config, BuildOptions options) {
  auto fan = make_fanout();
  auto pool = co_await upstream::pool::RunnerPool::from_config(config.runners, fan, options.dial);
  std::shared_ptr<registry::Registry> reg = registry::Registry::load(config.registry_path_resolved());
  control::ControlBus bus;

  std::optional<NoiseIdentity> noise;
  std::optional<std::string> hub_key;
  if (!config.no_key) {
    auto pair = config.noise_static_keypair();
    if (pair) {
      // The hex text is needed twice, for the hub key shown to the operator and for the identity,
      // so it is moved only at the second use.
      auto hex = config::hex_encode(pair->public_key);
      hub_key = ombrel_transport::pair::hub_key_text(hex);
      logging::event(logging::Level::info, kTarget, "hub key (for `ombrel-runner setup --hub-key`)",
                     {{"hub_key", *hub_key}});
      noise = NoiseIdentity{*pair, std::move(hex)};
    } else {
      // A missing key pair does not stop the build: the App is still returned, with noise and
      // hub_key empty.
      logging::event(logging::Level::error, kTarget,
                     "could not resolve the hub Noise static keypair — every encrypted leg will be REFUSED "
                     "(no plaintext fallback)",
                     {{"error", pair.error().message}});
    }
  }

  auto settings =
      hub_settings::SettingsRuntime::create(hub_settings::allows_remote(config.outlet_addr), config.advertise);
  auto pending = pending::PendingStore::with_bus(bus);

  // Built in place with braces, since the mutexes can be neither copied nor moved.
  auto shared = std::shared_ptr<Shared>(new Shared{.ex = ex,
                                                   .fanout = std::move(fan),
                                                   .pool = std::move(pool),
                                                   .registry = std::move(reg),
                                                   .bus = std::move(bus),
                                                   .noise = std::move(noise),
                                                   .hub_key = std::move(hub_key),
                                                   .settings = std::move(settings),
                                                   .pending = std::move(pending),
                                                   .outlet_mutex = {},
                                                   .outlet = std::nullopt,
                                                   .config = std::move(config),
                                                   .blocking = std::make_unique<async::BlockingPool>(2),
                                                   .ad_mutex = {},
                                                   .ad = std::nullopt});
  co_return App(std::move(shared));
}

// The references returned by these accessors point into Shared and are valid only as long as
// something keeps it alive.
const fanout::Fanout& App::fanout() const { return shared_->fanout; }
const upstream::pool::RunnerPool& App::pool() const { return shared_->pool; }
registry::Registry& App::registry() const { return *shared_->registry; }
const control::ControlBus& App::bus() const { return shared_->bus; }
const std::optional<NoiseIdentity>& App::noise() const { return shared_->noise; }
const std::optional<std::string>& App::hub_key() const { return shared_->hub_key; }
hub_settings::SettingsRuntime& App::settings() const { return *shared_->settings; }
const pending::PendingStore& App::pending() const { return shared_->pending; }
const config::HubConfig& App::config() const { return shared_->config; }
asio::any_io_executor App::executor() const { return shared_->ex; }
async::BlockingPool& App::blocking() const { return *shared_->blocking; }

void App::spawn_edge_a(client_edge::ClientEdge edge, std::string runner_id, authz::SessionRole role) const {
  edge_a::spawn_edge_a(shared_->ex, shared_->pool, std::move(edge), std::move(runner_id), role);
}

void App::spawn_control(client_edge::ClientEdge edge, std::optional<std::string> user) const {
  spawn_control(std::move(edge), ControlOptions{.user = std::move(user)});
}

void App::spawn_control(client_edge::ClientEdge edge, ControlOptions options) const {
  auto own = edge.executor();
  // The pump runs on the edge's own executor if it has one, so that both stay on the same one.
  // Otherwise it gets a new strand, which keeps its handlers from running at the same time on
  // several threads.
  asio::any_io_executor strand = own ? *own : asio::make_strand(shared_->ex);
  asio::co_spawn(strand, control::control_pump(*this, std::move(edge), std::move(options)), asio::detached);
}

// Starts the accept loop for a bound listener and returns the handle that stops it. The listener
// is shared by the loop and the handle, and the one-shot pair links them: the loop gets the
// sender, the handle the receiver.
std::shared_ptr<AcceptTask> App::spawn_dial_in_accept(tcp::acceptor listener) const {
  auto shared_listener = std::make_shared<tcp::acceptor>(std::move(listener));
  std::optional<dial_in::Identity> identity;
  // The identity stays empty when the hub has no key pair.
  if (shared_->noise) identity = dial_in::Identity{shared_->noise->pair.private_key, shared_->noise->public_hex};
  dial_in::AcceptContext context{.ex = shared_->ex,
                                 .enroll_key = shared_->config.enroll_key,
                                 .local_secret = ombrel_config_common::paths::shared_secret_existing(),
                                 .registry = shared_->registry,
                                 .pending = shared_->pending,
                                 .pool = shared_->pool,
                                 .bus = shared_->bus,
                                 .identity = std::move(identity),
                                 .admission = std::make_shared<dial_in::Admission>(
                                     dial_in::AdmissionLimits{.upgrade_wait = shared_->config.upgrade_wait}),
                                 .pairing_limit = shared_->config.pairing_limit,
                                 .approval_wait = shared_->config.approval_wait};
  auto [tx, rx] = async::make_oneshot<bool>();
  auto task = std::make_shared<AcceptTask>(shared_listener, std::move(rx));
  // The loop is spawned on the listener's executor, the same one stop() posts its close to. With
  // the strand made in rebind_dial_in, the close cannot overlap a step of the loop.
  asio::co_spawn(shared_listener->get_executor(), run_accept(shared_listener, std::move(context), std::move(tx)),
                 asio::detached);
  return task;
}

// Replaces the outlet with one on the given address. Returns none on success, else the text of the
// last bind error. The old outlet is stopped before the first try, so after a failure there is no
// outlet at all.
asio::awaitable<std::optional<std::string>> App::rebind_dial_in(tcp::endpoint addr) const {
  // Held until the return, pauses between tries included, so a second rebind or outlet_bound()
  // waits for the outcome.
  auto guard = co_await shared_->outlet_mutex.lock();
  // The old listener must be gone first, or binding the same port again would fail. The exchange
  // also leaves the outlet empty should every try fail.
  if (auto old = std::exchange(shared_->outlet, std::nullopt)) co_await old->task->stop();

  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < kBindTries; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kBindPause);
      // as_tuple returns a timer error as a value instead of throwing it, so a cancelled pause
      // just leads to the next try.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto listener = bind_once(asio::make_strand(shared_->ex), addr);
    if (!listener) {
      last_error = listener.error();
      continue;
    }
    // The address the listener holds: asked for on port 0, the system's
    // choice is the port that runners reach and that is advertised.
    boost::system::error_code ec;
    auto held = listener->local_endpoint(ec);
    // If the system cannot tell the held address, the requested one is recorded. This has to be
    // settled before the listener is moved away below.
    if (ec) held = addr;
    logging::event(logging::Level::info, kTarget, "hub-outlet listening (dial-in + enrollment)",
                   {{"addr", endpoint_text(held)}});
    shared_->outlet = Outlet{held, spawn_dial_in_accept(std::move(*listener))};
    co_return std::nullopt;
  }
  co_return last_error.value_or("bind failed");
}

// The address now listened on, or none before the first successful rebind and after a failed one.
asio::awaitable<std::optional<tcp::endpoint>> App::outlet_bound() const {
  auto guard = co_await shared_->outlet_mutex.lock();
  if (!shared_->outlet) co_return std::nullopt;
  co_return shared_->outlet->addr;
}

// Only creates the advertisement and hands it to the caller; set_advertisement() is what stores
// it. A failure is logged and gives none, so the hub goes on without LAN discovery.
std::optional<ombrel_discovery::Advertisement> App::register_mdns(std::optional<std::uint16_t> enroll) const {
  const auto& config = shared_->config;
  // The configured name comes first, then the short host name, then a fixed text.
  const std::string id =
      config.name ? *config.name : ombrel_config_common::hostname::machine_hostname_short().value_or("ombrel-hub");
  const std::uint16_t edge = config.edge_addr.port();
  auto ad = ombrel_discovery::advertise(id, edge, enroll, std::nullopt,
                                       ombrel_discovery::AdvertiseOptions{.interfaces = config.mdns_interfaces});
  if (!ad) {
    logging::event(logging::Level::warn, kTarget, "mDNS advertise failed — LAN discovery disabled",
                   {{"error", ad.error()}});
    return std::nullopt;
  }
  logging::event(logging::Level::info, kTarget, "advertising on the LAN (mDNS)",
                 {{"id", id}, {"edge", edge}, {"enroll", enroll ? std::to_string(*enroll) : std::string("none")}});
  return std::move(*ad);
}

bool App::advertising() const {
  std::lock_guard lock(shared_->ad_mutex);
  return shared_->ad.has_value();
}

void App::set_advertisement(std::optional<ombrel_discovery::Advertisement> ad) const {
  // Declared outside the locked block so that it outlives the lock.
  std::optional<ombrel_discovery::Advertisement> old;
  {
    std::lock_guard lock(shared_->ad_mutex);
    old = std::exchange(shared_->ad, std::move(ad));
  }
  // `old` is dropped here, outside the lock: withdrawing may take a while.
}

void App::drop_advertisement() const { set_advertisement(std::nullopt); }

// Configured runners come first, online or not, then the live links that no configuration names.
// With a and b configured and live links a and c, the rows are a online, b offline and c as a
// dial-in.
asio::awaitable<std::vector<control::RunnerEntry>> App::runner_entries() const {
  auto rows = configured_entries(shared_->config.runners);
  const auto live = co_await shared_->pool.live();
  for (auto& row : rows) {
    const auto it = std::find_if(live.begin(), live.end(), [&](const auto& l) { return l.id == row.id; });
    // A link that is listed but no longer alive counts as offline, the same as no link.
    row.online = it != live.end() && it->alive;
  }
  const auto& configured = shared_->pool.configured();
  for (const auto& link : live) {
    // A configured runner already has its row above, so skipping it here avoids showing it twice.
    if (!link.alive || configured.contains(link.id)) continue;
    rows.push_back(control::RunnerEntry{.id = link.id,
                                        .label = link.id,
                                        .provider_id = link.provider_id,
                                        .addr = "dial-in",
                                        .online = true,
                                        .kind = control::RunnerKind::DialIn,
                                        .version = link.version});
  }
  co_return rows;
}

asio::awaitable<control::Snapshot> App::snapshot() const {
  auto runners = co_await runner_entries();
  // The pending entries are read after the wait for the runner rows, so the two halves are not
  // taken at the same instant.
  co_return control::Snapshot{std::move(runners), shared_->pending.entries()};
}

}  // namespace ombrel_hub_engine::app
