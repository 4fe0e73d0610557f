// The script bridge between the page and the shell in a WebKitGTK web view.
//
// Page → shell: the injected script posts JSON text to the script message
// handler "ombrel", which answers each message (a message handler with
// reply). Shell → page: the shell runs small scripts in the page; the frames
// of the page's message channels are gathered and sent once per main-loop
// turn, as base64 text.
//
// The script and the handling of its messages are ardu_desktop/bridge's;
// this file gives them their WebKitGTK transport.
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

#include "ardu_desktop/bridge.hpp"
#include "ardu_desktop/commands.hpp"
#include "ardu_desktop/hub_links.hpp"

namespace ombrel_platform::gtk {

using BridgeHost = ombrel_ardu_desktop::bridge::Host;
using Dispatch = ombrel_ardu_desktop::bridge::Dispatch;

// Whether a call from a page at this address is taken.
using OriginCheck = std::function<bool(std::string_view uri)>;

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
  // Sends the answer on the main thread (at once when called there).
  static void answer(std::shared_ptr<PendingReply> pending, const ombrel_ardu_desktop::commands::Result& result);
};

}  // namespace ombrel_platform::gtk
