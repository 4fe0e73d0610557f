// The page's connections into the hub. The page and the hub share one
// process and no port is open, so each page connection is a pair of bounded
// in-process queues (256 frames each way): the up queue's sender stays here,
// keyed by a connection number; its receiver and the down queue's sender are
// the hub session's client edge; the down queue's receiver belongs to the
// "desktop down bridge" task, which hands every frame, as the raw bytes the
// hub sent, to the page's message channel.
//
// The parts of a connection end independently: the page closes the number
// (the up queue closes, the hub session ends, the bridge sees the end of the
// down queue), the hub session ends on its own (the bridge sees the end; the
// number stays until the page closes it, frames sent meanwhile go nowhere),
// or the channel can no longer be delivered to (the bridge stops and the
// hub session's next send fails).
//
// When the hub ends a connection that the page has not closed, the bridge
// tells the channel once, after the last frame, so the page can open a new
// one instead of waiting on a connection that will never speak again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/queue.hpp"
#include "hub/app.hpp"
#include "proto/frame.hpp"

namespace ombrel_ardu_desktop::hub_links {

using ombrel_proto::Frame;

// The page's message channel as the shell resolves it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Hands one frame to the page as one binary message; false when the page
  // can no longer be reached.
  virtual bool deliver(Frame frame) = 0;
  // The hub ended the connection; called at most once, after the last frame.
  virtual void closed() = 0;
};

class HubLinks {
 public:
  // `app` is the joined hub; the bridges run on its executor.
  explicit HubLinks(ombrel_hub_engine::app::App app);
  HubLinks(const HubLinks&) = delete;
  HubLinks& operator=(const HubLinks&) = delete;

  // Opens a connection: a control session when `kind` is exactly "control"
  // (the user "local"; `runner` and `role` unused), else a client session of
  // `runner` with the role `role` names. The session and its bridge run
  // before the number is answered, so frames may reach the channel first.
  std::uint32_t open(std::string_view kind, std::string runner, std::string_view role,
                     std::shared_ptr<Channel> on_frame);

  // Passes one frame up, waiting while the connection's queue is full. An
  // unknown or closed number, or a session that has ended, drops the frame.
  boost::asio::awaitable<void> send(std::uint32_t conn, Frame data);

  // Forgets the number (its up queue closes once no send holds it).
  // Unknown or already closed numbers are fine.
  void close(std::uint32_t conn);

  // Ends a connection from the hub's side, as an idle time-out or a lost
  // runner would (the page harness's drop): the up queue closes, the hub
  // session ends, and the page's channel is told once. The number stays
  // until the page closes it. False for an unknown or closed number.
  bool drop(std::uint32_t conn);

  const ombrel_hub_engine::app::App& app() const { return app_; }

 private:
  struct Entry {
    ombrel_config_common::async::QueueSender<Frame> up;
    // Set when the page closed the number: the end of the down queue is then
    // the page's own doing and is not reported back.
    std::shared_ptr<std::atomic<bool>> page_closed;
  };

  ombrel_hub_engine::app::App app_;
  std::mutex mu_;
  std::map<std::uint32_t, Entry> conns_;
  std::atomic<std::uint32_t> next_{1};
};

}  // namespace ombrel_ardu_desktop::hub_links
