// The script bridge in a real WebKitGTK web view: commands answered now and
// later, failures as rejections, channel frames and the channel's end,
// shell events, the window and opener calls, and pages that are refused.
#include "platform_gtk/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gtk_support.hpp"

// (The sanitizers' options of this program are set in webview_test.cpp.)

namespace {

namespace gtkp = ombrel_platform::gtk;
namespace commands = ombrel_ardu_desktop::commands;
using nlohmann::json;
using gtk_test::js;

// Stands in for the shell's window and opener. It writes down each call and answers with fixed
// values, so a test can tell what got past the bridge.
class Host final : public gtkp::BridgeHost {
 public:
  std::expected<nlohmann::ordered_json, std::string> window_call(std::string_view op) override {
    calls.emplace_back(op);
    if (op == "isMaximized") return false;
    // Becomes JSON null, the answer for window calls without a result.
    return nullptr;
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    calls.push_back("url " + std::string(url));
    return {};
  }
  std::expected<void, std::string> reveal_item(std::string_view path) override {
    calls.push_back("reveal " + std::string(path));
    return {};
  }
  void page_event(std::string_view event, const json& payload) override {
    calls.push_back("event " + std::string(event) + " " + payload.dump());
  }
  // One list for all kinds of call, so the order between them is checked too.
  std::vector<std::string> calls;
};

// Owns an offscreen window, its web view, the bridge on it and the threads that answer later. The
// constructor returns only once the page has loaded or the wait has run out.
class Page {
 public:
  explicit Page(const char* origin) {
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bridge_.emplace(
        view_, [this](std::string_view name, json args, commands::Reply reply) { return dispatch(name, args, reply); },
        host, [](std::string_view uri) { return uri.starts_with("http://app.test/"); });
    webkit_web_view_load_html(view_, "<html><body>page</body></html>", origin);
    // Kept for the test to assert, since gtest's ASSERT macros cannot be used in a constructor.
    loaded_ = gtk_test::spin_until([this] { return !webkit_web_view_is_loading(view_); });
  }
  ~Page() {
    // The order matters. Workers may still be using a channel, and destroying a thread that was
    // not joined ends the program. The bridge goes next, while the view it was given still exists.
    for (auto& t : workers_) t.join();
    bridge_.reset();
    gtk_widget_destroy(window_);
  }
  bool loaded() const { return loaded_; }
  WebKitWebView* view() { return view_; }
  gtkp::Bridge& bridge() { return *bridge_; }
  // Declared before bridge_, which is handed this object, so it is built first and destroyed after
  // it.
  Host host;

 private:
  // The result says whether the command is known, not whether it worked: "fail" replies with an
  // error and still returns true. With false, the page's call is rejected as "not found".
  bool dispatch(std::string_view name, const json& args, commands::Reply reply) {
    if (name == "echo") {
      reply(args);
      return true;
    }
    if (name == "fail") {
      reply(std::unexpected(std::string("backup too large (4194305 bytes)")));
      return true;
    }
    if (name == "open") {
      // The page's Channel object arrives as text, in the form "__CHANNEL__:1" that the second
      // test passes by hand.
      auto channel = bridge_->channel(args.value("onFrame", ""));
      if (!channel) {
        reply(std::unexpected(std::string("not a channel")));
        return true;
      }
      // Answered and fed from the runtime's side, as the real command is.
      workers_.emplace_back([channel, reply] {
        reply(7);
        channel->deliver({1, 2, 3});
        // An empty frame is still a frame: the page has to see it as [] between the other two.
        channel->deliver({});
        channel->deliver({255, 0, 16});
        channel->closed();
      });
      return true;
    }
    return false;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<gtkp::Bridge> bridge_;
  std::vector<std::thread> workers_;
  bool loaded_ = false;
};

TEST(Bridge, CommandsChannelsEventsAndTheWindowReachTheShell) {
  if (auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
  Page page("http://app.test/");
  ASSERT_TRUE(page.loaded());
  // The keys of the expected JSON follow the order in which the script sets them, so frames comes
  // before conn although it fills up later. The upper-case HTTPS address passes while the file one
  // does not, so the scheme is compared without regard to case.
  EXPECT_EQ(js(page.view(), R"(
    const s = window.__OMBREL_SHELL__;
    const out = {};
    out.echo = await s.invoke('echo', { a: [1, 2], t: 'x' });
    try { await s.invoke('fail', {}); } catch (e) { out.fail = e; }
    try { await s.invoke('notify_session', {}); } catch (e) { out.unknown = e; }
    const ch = new s.Channel();
    out.frames = [];
    const ended = new Promise((resolve) => { ch.onclose = () => resolve('closed'); });
    ch.onmessage = (bytes) => out.frames.push(Array.from(bytes));
    out.conn = await s.invoke('open', { kind: 'control', onFrame: ch });
    out.end = await ended;
    out.max = await s.window.isMaximized();
    try { await s.opener.openUrl('file:///etc/passwd'); } catch (e) { out.file = e; }
    try { await s.opener.openPath('/etc/passwd'); out.path = 'opened'; } catch (e) { out.path = e; }
    await s.opener.openUrl('HTTPS://example.org/');
    await s.emit('page-said', { n: 1 });
    window.heard = [];
    await s.listen('shell-said', (e) => window.heard.push(e));
    return out;)"),
            R"J({"echo":{"a":[1,2],"t":"x"},"fail":"backup too large (4194305 bytes)",)J"
            R"J("unknown":"command notify_session not found","frames":[[1,2,3],[],[255,0,16]],"conn":7,"end":"closed",)J"
            R"J("max":false,"file":"not allowed to open url file:///etc/passwd",)J"
            R"J("path":"opener.openPath not allowed by the capability ardu-main"})J");
  page.bridge().emit("shell-said", json{{"x", 1}});
  // emit does not wait for the page, so the test polls until the listener has run.
  EXPECT_TRUE(gtk_test::spin_until([&] { return js(page.view(), "return window.heard.length;") == "1"; }));
  EXPECT_EQ(js(page.view(), "return window.heard;"), R"([{"event":"shell-said","payload":{"x":1}}])");
  // The file address and openPath are missing here, so they were turned down before reaching the
  // host.
  EXPECT_EQ(page.host.calls, (std::vector<std::string>{"isMaximized", "url HTTPS://example.org/",
                                                       "event page-said {\"n\":1}"}));
}

TEST(Bridge, APageOffTheAppOriginIsRefused) {
  if (auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
  Page page("http://other.test/");
  ASSERT_TRUE(page.loaded());
  // The shell object exists on this page too; it is the call that is rejected. The script accepts
  // an Error or a plain text as the reason, and the result is quoted because js returns JSON.
  EXPECT_EQ(js(page.view(), R"(
    try { await window.__OMBREL_SHELL__.invoke('echo', {}); return 'answered'; }
    catch (e) { return String(e && e.message !== undefined ? e.message : e); })"),
            "\"refused\"");
  // A channel of a page that has gone is not delivered to.
  auto channel = page.bridge().channel("__CHANNEL__:1");
  ASSERT_TRUE(channel);
  // deliver reports whether the page of the channel is still there.
  EXPECT_TRUE(channel->deliver({1}));
  // The next page is on the accepted origin, so the channel ends because the page changed and not
  // because of its address.
  webkit_web_view_load_html(page.view(), "<p>next</p>", "http://app.test/next");
  EXPECT_TRUE(gtk_test::spin_until([&] { return !webkit_web_view_is_loading(page.view()); }));
  // Not loading could also mean not started yet; the address shows that the new page is in place.
  EXPECT_STREQ(webkit_web_view_get_uri(page.view()), "http://app.test/next");
  EXPECT_FALSE(channel->deliver({1}));
  EXPECT_FALSE(page.bridge().channel("__CHANNEL__:x"));
  // The number is 2 to the power 32, one more than an unsigned 32-bit id can hold.
  EXPECT_FALSE(page.bridge().channel("__CHANNEL__:4294967296"));
}

}  // namespace
