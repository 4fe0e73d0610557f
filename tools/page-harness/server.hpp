// The page harness's server: the page and the shell's script bridge over
// HTTP and one WebSocket per page, on 127.0.0.1.
//
//   /config.js          the start record and the bridge, whose transport is
//                       the WebSocket /__bridge
//   /__bridge           WebSocket, only with this run's token and an Origin
//                       of this server; text messages carry the bridge's
//                       calls and answers, binary ones channel frames
//   /__test/<path>      a file of the --pages folder
//   /__harness/calls    GET: every call the pages made, in order
//   /__harness/emit     POST ?event=NAME, body the JSON payload (empty:
//                       null): a shell event to every page
//   /__harness/drop     POST ?conn=N: the hub ends that page connection
//   anything else       the app scheme's answer from the asset table
//
// On the WebSocket, page → harness: {"id":n,"msg":"<bridge message>"};
// harness → page: {"re":n,"a":"<answer text>"}, {"end":channel} when the
// hub ended a channel's connection, {"ev":name,"payload":…} for a shell
// event, and binary [u32 channel id, big-endian][frame] for each frame.
// When a page's WebSocket ends, the connections it opened are closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ardu/diag.hpp"
#include "ardu_desktop/hub_links.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/webstore.hpp"
#include "runner/state/state.hpp"

namespace page_harness {

struct Setup {
  ombrel_ardu_desktop::hub_links::HubLinks* links = nullptr;
  const ombrel_ardu_core::diag::Diag* diag = nullptr;
  const ombrel_client_core::webstore::WebStore* webstore = nullptr;
  const ombrel_client_core::attention_style::AttentionStyleStore* attention_style = nullptr;
  const ombrel_runner::state::RunnerState* runner = nullptr;
  // The start record as JSON text; none: the app's start script.
  std::optional<std::string> record;
  std::optional<std::filesystem::path> pages;
  std::optional<std::filesystem::path> pick;
  std::filesystem::path resources;
};

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) at once.
  Server(boost::asio::any_io_executor ex, std::uint16_t port, Setup setup);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Starts accepting clients.
  void start();
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace page_harness
