/*
 * Carries messages between the page's script and the shell's command handling. Inbound, on_message
 * checks the token and the address, passes the rest of the text to bridge::handle, and answer
 * returns the result on the main thread. Outbound, PageChannel objects queue frames in Shared,
 * whose flush delivers a whole batch in one script, while emit runs its own script at once. Shared
 * is reference-counted and guarded by its mutex, so a channel may outlive the Bridge and be used
 * on another thread. Its page counter keeps channels opened by one page from writing into the
 * next.
 */
#include "platform_gtk/bridge.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"

namespace ombrel_platform::gtk {

namespace commands = ombrel_ardu_desktop::commands;
namespace bridge = ombrel_ardu_desktop::bridge;
using ombrel_ardu_desktop::hub_links::Frame;
using nlohmann::json;

namespace {

constexpr std::string_view kHandler = "ombrel";

std::string random_token() {
  // 16 bytes become 32 hex digits; the 02 width keeps leading zeros, so 0x0a gives "0a". Hex
  // digits need no escaping, which lets the constructor paste the token straight into a quoted
  // script string.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the bridge token");
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

// One pending answer: the reply and the script context it goes back to.
struct Bridge::PendingReply {
  // Bare pointers: the references behind them are released by the deleter that on_message gives
  // the shared_ptr, so a PendingReply made any other way would leak them.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

struct Bridge::Shared {
  std::mutex mu;
  WebKitWebView* view = nullptr;  // null once the bridge is gone
  std::uint64_t page = 0;         // counts the pages the view has shown
  // In call order: a channel id with base64 text for a frame, or with nullopt for the end of the
  // channel.
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> ops;
  // True from the moment a flush is queued until it starts, so a burst of frames shares one
  // script.
  bool scheduled = false;

  // Under mu: makes sure one flush runs on the next main-loop turn.
  void schedule(const std::shared_ptr<Shared>& self) {
    if (scheduled) return;
    scheduled = true;
    // The idle call owns its own shared_ptr, so Shared is still there when flush runs, even if the
    // Bridge went away in between.
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
          static_cast<std::shared_ptr<Shared>*>(data)->get()->flush();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Shared>(self), [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  }

  // On the main thread: every gathered frame and end in one script.
  void flush() {
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> taken;
    WebKitWebView* target = nullptr;
    {
      // The flag is cleared and the queue taken under one lock: a frame added after this finds
      // scheduled false and queues another flush, so it can't be stranded. The script itself runs
      // with the lock released.
      std::lock_guard lock(mu);
      scheduled = false;
      taken.swap(ops);
      target = view;
    }
    // The queue can be empty here although a flush was scheduled, because on_load and the
    // destructor clear it.
    if (target == nullptr || taken.empty()) return;
    // Frame "AB" on channel 3 followed by its end gives __deliver([[3,"QUI="],[3,null]]). Base64
    // text has no quotes or backslashes, so it is quoted without escaping. The && guard makes the
    // script do nothing on a page that lacks the shell object.
    std::string js = "window.__OMBREL_SHELL__&&window.__OMBREL_SHELL__.__deliver([";
    bool first = true;
    for (const auto& [id, data] : taken) {
      if (!first) js += ',';
      first = false;
      js += fmt::format("[{},{}]", id, data ? "\"" + *data + "\"" : std::string("null"));
    }
    js += "]);";
    webkit_web_view_evaluate_javascript(target, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
};

namespace {

// Holds Shared weakly, so a channel kept by a long-running command doesn't keep the bridge's state
// alive; once the bridge is gone, deliver returns false.
class PageChannel final : public ombrel_ardu_desktop::hub_links::Channel {
 public:
  PageChannel(std::weak_ptr<Bridge::Shared> shared, std::uint32_t id, std::uint64_t page)
      : shared_(std::move(shared)), id_(id), page_(page) {}

  bool deliver(Frame frame) override { return put(ombrel_config_common::base64_encode(frame)); }
  void closed() override { put(std::nullopt); }

 private:
  bool put(std::optional<std::string> data) {
    auto shared = shared_.lock();
    if (!shared) return false;
    std::lock_guard lock(shared->mu);
    // A channel made while page was 1 is refused after on_load moves it to 2; otherwise its frames
    // could reach a channel of the new page that has the same id.
    if (shared->view == nullptr || shared->page != page_) return false;
    shared->ops.emplace_back(id_, std::move(data));
    // Called with mu held, as schedule requires; it only queues the flush, which takes mu itself
    // later.
    shared->schedule(shared);
    return true;
  }

  std::weak_ptr<Bridge::Shared> shared_;
  std::uint32_t id_;
  std::uint64_t page_;
};

}  // namespace

Bridge::Bridge(WebKitWebView* view, Dispatch dispatch, BridgeHost& host, OriginCheck origin_ok)
    : shared_(std::make_shared<Shared>()),
      host_(host),
      dispatch_(std::move(dispatch)),
      origin_ok_(std::move(origin_ok)),
      token_(random_token()) {
  shared_->view = view;
  manager_ = webkit_web_view_get_user_content_manager(view);
  // Own reference, so the destructor can still disconnect from the manager and unregister the
  // handler.
  g_object_ref(manager_);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandler.data(), nullptr);
  // The detail after "::" must be the same text as kHandler, or messages never reach on_message.
  message_handler_ = g_signal_connect(manager_, "script-message-with-reply-received::ombrel", G_CALLBACK(on_message), this);
  load_handler_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this);
  // The transport keeps the handler's function and the token in a closure
  // that no other frame's script can reach.
  const std::string call = fmt::format(
      "(() => {{ const h = window.webkit.messageHandlers.ombrel; const post = h.postMessage.bind(h);"
      " return (text) => post('{}' + text); }})()",
      token_);
  // With the token 0a1b, the page text {} would arrive in on_message as 0a1b{}. The handler is
  // registered above because the script looks up messageHandlers.ombrel as soon as it runs.
  const std::string script = bridge::page_script(call);
  // Document start puts the script ahead of the page's own scripts, and the top-frame setting
  // keeps the token out of embedded frames.
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, user);
  webkit_user_script_unref(user);
}

Bridge::~Bridge() {
  WebKitWebView* view = nullptr;
  {
    // Clearing the view under the lock makes later puts from other threads return false, and a
    // flush that is already queued finds no view to run in.
    std::lock_guard lock(shared_->mu);
    view = shared_->view;
    shared_->view = nullptr;
    shared_->ops.clear();
  }
  if (view != nullptr && load_handler_ != 0) g_signal_handler_disconnect(view, load_handler_);
  g_signal_handler_disconnect(manager_, message_handler_);
  webkit_user_content_manager_unregister_script_message_handler(manager_, kHandler.data());
  g_object_unref(manager_);
}

std::shared_ptr<ombrel_ardu_desktop::hub_links::Channel> Bridge::channel(std::string_view ref) {
  const auto id = bridge::channel_id(ref);
  if (!id) return nullptr;
  // The channel is bound to the page shown at this moment, so the counter is read under the lock
  // that on_load takes to raise it.
  std::lock_guard lock(shared_->mu);
  return std::make_shared<PageChannel>(shared_, *id, shared_->page);
}

// Runs at once instead of joining the queue, so an event can overtake frames that are still
// waiting for flush. Both arguments go through dump, which quotes and escapes them for the script.
void Bridge::emit(std::string_view event, const json& payload) {
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(shared_->mu);
    view = shared_->view;
  }
  if (view == nullptr) return;
  const std::string js = fmt::format("window.__OMBREL_SHELL__&&window.__OMBREL_SHELL__.__event({},{});",
                                     json(std::string(event)).dump(), payload.dump());
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Bridge::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Until the commit the old page is still shown and its channels stay usable, so earlier load
  // stages must not raise the counter.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: the old page's channels are gone with it.
  auto& shared = *static_cast<Bridge*>(self)->shared_;
  std::lock_guard lock(shared.mu);
  ++shared.page;
  shared.ops.clear();
}

void Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* owner = static_cast<Bridge*>(self);
  // The script engine that holds the message values is kept for the life of
  // the process: built once, never torn down and built again per message.
  static JSCContext* const kept_engine = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  (void)kept_engine;
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string message(raw);
  g_free(raw);
  // Only the top frame's script knows the token; only the app's origin may
  // call at all.
  const char* uri = webkit_web_view_get_uri(owner->shared_->view);
  // The address is null while nothing has been loaded; that is refused like a missing token.
  if (!message.starts_with(owner->token_) || uri == nullptr || !owner->origin_ok_(uri)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  // The answer may come later, from another thread: the reply and its
  // context are kept until it is sent on the main thread.
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}},
      [](PendingReply* p) {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });
  // Cuts off the token, leaving the JSON text. This view points into the local message, which ends
  // with this function.
  bridge::handle(std::string_view(message).substr(owner->token_.size()), owner->dispatch_, owner->host_,
                 [pending](const commands::Result& result) { answer(pending, result); });
}

void Bridge::answer(std::shared_ptr<PendingReply> pending, const commands::Result& result) {
  // Written before the object is handed to the main loop, so the idle call reads a finished text.
  pending->text = bridge::answer_text(result);
  if (g_main_context_is_owner(g_main_context_default())) {
    send_answer(pending->reply, pending->context, pending->text);
    return;
  }
  // The idle source holds a reference to the pending reply until the answer is sent, and its
  // destroy function then drops it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
        auto& p = **static_cast<std::shared_ptr<PendingReply>*>(data);
        send_answer(p.reply, p.context, p.text);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PendingReply>(std::move(pending)),
      [](gpointer data) { delete static_cast<std::shared_ptr<PendingReply>*>(data); });
}

}  // namespace ombrel_platform::gtk
