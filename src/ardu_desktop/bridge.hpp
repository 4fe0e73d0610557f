// The script bridge as the page sees it, apart from the web view that
// carries it: the script that defines `window.__OMBREL_SHELL__`, and the
// shell's handling of the messages that script sends. The WebKitGTK shell
// (platform_gtk/bridge) and the page harness (tools/page-harness) each put
// their own transport under it.
//
// The script defines, before any page script:
//   invoke(cmd, args)          → Promise of the command's value; rejects
//                                with the failure text
//   Channel                    new Channel(); onmessage(Uint8Array) per
//                                frame, onclose() once when the shell ends
//                                it; as an argument it travels as its
//                                reference text "__CHANNEL__:<n>"
//   listen(event, handler)     → Promise of an unlisten function; the
//                                handler gets {event, payload}
//   emit(event, payload)
//   window.{setFocus, close, isFullscreen, isMaximized, minimize, maximize,
//           unmaximize, toggleMaximize, startDragging}
//   opener.{openUrl, openPath, revealItemInDir}  (openPath is always refused:
//                                the capability "ardu-main" grants opening
//                                an address and revealing an item only)
//   notification.isPermissionGranted()
//
// Each call becomes one JSON message text ({"k":"invoke"|"emit"|"window"|
// "opener", …}) that the transport carries to the shell, whose answer is the
// JSON text {"ok":value} or {"err":text}. The transport hands frames and
// events back through two hidden members of the shell object:
//   __deliver([[channel id, frame], …])  a frame is base64 text or a
//                                        Uint8Array; null ends the channel
//   __event(name, payload)
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ardu_desktop/commands.hpp"

namespace ombrel_ardu_desktop::bridge {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// What the window, opener and event calls of the page reach.
class Host {
 public:
  virtual ~Host() = default;
  // One of the window operations the capability "ardu-main" allows; the
  // questions answer a boolean, the rest null.
  virtual std::expected<nlohmann::ordered_json, std::string> window_call(std::string_view op) = 0;
  // Opens an address (only mailto, tel, http and https get this far).
  // There is no way to open a local path: the capability refuses it.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> reveal_item(std::string_view path) = 0;
  // An event the page emitted.
  virtual void page_event(std::string_view event, const nlohmann::json& payload) = 0;
};

// The command table's entry: false when the name is not a command.
using Dispatch = std::function<bool(std::string_view name, nlohmann::json args, commands::Reply reply)>;

// Sends the answer of one message; called exactly once, possibly later and
// on another thread.
using Answer = std::function<void(const commands::Result&)>;

// The page's script over `transport_call`, a script expression of a
// function that takes one message text and returns a Promise of the
// answer's text.
std::string page_script(std::string_view transport_call);

// The channel number of a reference text; none for any other text.
std::optional<std::uint32_t> channel_id(std::string_view ref);

// Whether the opener may hand this address to the system (mailto, tel,
// http and https, in any case).
bool openable_url(std::string_view url);

// {"ok":value} or {"err":text}; text that is not UTF-8 is replaced.
std::string answer_text(const commands::Result& result);

// Handles one message of the page's script.
void handle(std::string_view message, const Dispatch& dispatch, Host& host, Answer answer);

}  // namespace ombrel_ardu_desktop::bridge
