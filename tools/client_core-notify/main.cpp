// A second process on the app's state root, for checking how notifications
// are shared between processes by hand and in tests:
//
//   client_core-notify [--root DIR] notify TITLE BODY RID SID
//       prints true when this process put the notification on the desktop
//       (the switch is on and it holds or took the attention-master lock);
//       it keeps the lock until it exits, as the app does
//   client_core-notify [--root DIR] prefs
//       prints the attention switches as JSON
//   client_core-notify [--root DIR] set NOTIFY BADGE BOUNCE
//       sets them (NOTIFY and BADGE are true or false, BOUNCE a bounce word)
//
// Without --root the state root is the app's own (OMBREL_HOME).
#include <glib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client_core/app_handle.hpp"
#include "client_core/attention_master.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/toast.hpp"

namespace {

namespace client = ombrel_client_core;
using client::attention_master::AttentionMaster;
using client::attention_style::AttentionStyleStore;

// A shell with no window whose main thread is this one: the notification
// calls run at once, on the thread that owns GLib's default context.
using ToolApp = client::InlineApp;

int usage() {
  std::fputs(
      "usage: client_core-notify [--root DIR] notify TITLE BODY RID SID\n"
      "       client_core-notify [--root DIR] prefs\n"
      "       client_core-notify [--root DIR] set NOTIFY BADGE BOUNCE\n",
      stderr);
  return 2;
}

std::optional<bool> truth(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char*> args(argv + 1, static_cast<std::size_t>(argc - 1));
  std::optional<std::filesystem::path> root;
  if (args.size() >= 2 && std::string_view(args[0]) == "--root") {
    root = args[1];
    args = args.subspan(2);
  }
  if (args.empty()) return usage();
  const std::string_view command = args[0];
  const auto store = root ? AttentionStyleStore::with_scope(root) : AttentionStyleStore::create();

  if (command == "prefs" && args.size() == 1) {
    std::printf("%s\n", client::attention_style::attention_prefs(store).c_str());
    return 0;
  }
  if (command == "set" && args.size() == 4) {
    const auto notify = truth(args[1]);
    const auto badge = truth(args[2]);
    if (!notify || !badge) return usage();
    const auto set = client::attention_style::attention_set_prefs(store, *notify, *badge, args[3]);
    if (!set) {
      std::fprintf(stderr, "client_core-notify: %s\n", set.error().c_str());
      return 1;
    }
    return 0;
  }
  if (command == "notify" && args.size() == 5) {
    // libnotify and GDBus belong to the thread that owns the default context.
    if (!g_main_context_acquire(g_main_context_default())) {
      std::fputs("client_core-notify: cannot own GLib's main context\n", stderr);
      return 1;
    }
    auto master = root ? AttentionMaster::with_scope(root) : AttentionMaster::create();
    client::App app = std::make_shared<ToolApp>();
    const bool shown = client::toast::notify_session(app, master, store, args[1], args[2], args[3], args[4]);
    std::printf("%s\n", shown ? "true" : "false");
    std::fflush(stdout);
    return 0;
  }
  return usage();
}
