// The script bridge between the page and the shell in a WebKitGTK web view.
//
// Page → shell: the injected script posts JSON text to the script message
// handler "ombrel", which answers each message (a message handler with
// reply). Shell → page: the shell runs small scripts in the page; the frames
// of the page's message channels are gathered and sent once per main-loop
// turn, as base64 text.
//
// The script defines `window.__OMBREL_SHELL__` before any page script:
//   invoke(cmd, args)          → Promise of the command's value; rejects
//                                with the failure text
//   Channel                    new Channel(); onmessage(Uint8Array) per
//                                frame, onclose() once when the shell ends
//                                it; as an argument it travels as its
//                                reference text
//   listen(event, handler)     → Promise of an unlisten function; the
//                                handler gets {event, payload}
//   emit(event, payload)
//   window.{setFocus, close, isFullscreen, isMaximized, minimize, maximize,
//           unmaximize, toggleMaximize, startDragging}
//   opener.{openUrl, openPath, revealItemInDir}
//   notification.isPermissionGranted()
//
// Messages are taken only from the top frame's script (they carry a token
// that only it knows) while the view shows an origin the shell accepts.
// Every call here runs on the GTK main thread, except `channel` and what
// the channels do, which may run anywhere.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ardu_desktop/commands.hpp"
#include "ardu_desktop/hub_links.hpp"

namespace ombrel_platform::gtk {

// What the window, opener and notification calls of the page reach.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // One of the window operations the capability "ardu-main" allows; the
  // questions answer a boolean, the rest null.
  virtual std::expected<nlohmann::ordered_json, std::string> window_call(std::string_view op) = 0;
  // Opens an address (the bridge lets only mailto, tel, http and https by).
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(std::string_view path) = 0;
  virtual std::expected<void, std::string> reveal_item(std::string_view path) = 0;
  // An event the page emitted.
  virtual void page_event(std::string_view event, const nlohmann::json& payload) = 0;
};

// The command table's entry: false when the name is not a command.
using Dispatch =
    std::function<bool(std::string_view name, nlohmann::json args, ombrel_ardu_desktop::commands::Reply reply)>;

// Whether a call from a page at this address is taken.
using OriginCheck = std::function<bool(std::string_view uri)>;

// The script that defines `window.__OMBREL_SHELL__` over `handler_call`, a
// script expression of a function that takes one JSON text and returns a
// Promise of the answer's JSON text ({"ok":value} or {"err":text}). The
// harness puts its WebSocket transport there.
std::string bridge_script(std::string_view handler_call);

class Bridge {
 public:
  // Installs the script and the message handler into the view's content
  // manager; the view must outlive the bridge.
  Bridge(WebKitWebView* view, Dispatch dispatch, BridgeHost& host, OriginCheck origin_ok);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The page's channel for its reference text ("__CHANNEL__:<n>"); null for
  // any other text. Channels of a page that has gone are not delivered to.
  std::shared_ptr<ombrel_ardu_desktop::hub_links::Channel> channel(std::string_view ref);

  // Sends a shell event to the page's listeners.
  void emit(std::string_view event, const nlohmann::json& payload);

  struct Shared;
  struct PendingReply;

 private:
  std::shared_ptr<Shared> shared_;
  BridgeHost& host_;
  Dispatch dispatch_;
  OriginCheck origin_ok_;
  WebKitUserContentManager* manager_ = nullptr;
  gulong message_handler_ = 0;
  gulong load_handler_ = 0;
  std::string token_;

  static void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void handle(std::string_view text, std::shared_ptr<PendingReply> pending);
  // Sends the answer on the main thread (at once when called there).
  static void answer(std::shared_ptr<PendingReply> pending, const ombrel_ardu_desktop::commands::Result& result);
};

}  // namespace ombrel_platform::gtk
