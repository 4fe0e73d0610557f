#include "ardu_desktop/hub_links.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/watched.hpp"
#include "hub/authz.hpp"
#include "hub/client_edge.hpp"

namespace ombrel_ardu_desktop::hub_links {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
namespace client_edge = ombrel_hub_engine::client_edge;

namespace {

// The "desktop down bridge": every frame of the down queue to the channel,
// in the hub's order, until the queue ends or the page is gone.
asio::awaitable<void> down_bridge(async::QueueReceiver<client_edge::DownItem> down,
                                  std::shared_ptr<Channel> channel,
                                  std::shared_ptr<std::atomic<bool>> page_closed) {
  for (;;) {
    auto item = down.try_receive();
    if (!item) item = co_await down.receive();
    if (!item || !*item) break;  // closed, or the hub's end marker
    if (!channel->deliver(std::move(**item))) co_return;  // the page is gone
  }
  // Dropping the receiver first makes a hub send that is still under way
  // fail rather than wait.
  down.reset();
  if (!page_closed->load()) channel->closed();
}

}  // namespace

HubLinks::HubLinks(ombrel_hub_engine::app::App app) : app_(std::move(app)) {}

std::uint32_t HubLinks::open(std::string_view kind, std::string runner, std::string_view role,
                             std::shared_ptr<Channel> on_frame) {
  auto [edge, client] = client_edge::make_in_process();
  if (kind == "control") {
    app_.spawn_control(std::move(edge), std::optional<std::string>("local"));
  } else {
    app_.spawn_edge_a(std::move(edge), std::move(runner), ombrel_hub_engine::authz::SessionRole::from_param(role));
  }
  auto page_closed = std::make_shared<std::atomic<bool>>(false);
  auto bridge = ombrel_config_common::logging::Watched(
      "desktop down bridge", down_bridge(std::move(client.down), std::move(on_frame), page_closed));
  asio::co_spawn(asio::make_strand(app_.executor()), std::move(bridge), asio::detached);

  const std::uint32_t number = next_.fetch_add(1);
  Entry replaced;
  {
    std::lock_guard lock(mu_);
    Entry& slot = conns_[number];
    replaced = std::exchange(slot, Entry{std::move(client.up), std::move(page_closed)});
  }
  return number;  // `replaced` (a wrapped number's old sender) drops here, unlocked
}

asio::awaitable<void> HubLinks::send(std::uint32_t conn, Frame data) {
  async::QueueSender<Frame> up;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) co_return;
    up = it->second.up;
  }
  co_await up.send(std::move(data));  // false (dropped) once the session has ended
}

void HubLinks::close(std::uint32_t conn) {
  Entry removed;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    removed = std::move(it->second);
    conns_.erase(it);
  }
  removed.page_closed->store(true);
}

bool HubLinks::drop(std::uint32_t conn) {
  async::QueueSender<Frame> up;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return false;
    up = it->second.up;
  }
  up.close();  // the session drains what is queued, then sees its client's end
  return true;
}

}  // namespace ombrel_ardu_desktop::hub_links
