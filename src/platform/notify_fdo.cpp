/*
 * Shows desktop notifications through libnotify, either in one reused notification or as separate
 * ones. Each show starts libnotify if needed, asks the server what it supports and shapes the body
 * to suit. The reused notification, its shown flag and its click callback are plain globals
 * without a lock, so all calls have to come from one thread, the one that also dispatches
 * libnotify's signals.
 */
#include "platform/notify_fdo.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <string>

namespace ombrel_platform::notify_fdo {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";

bool ensure_init() {
  return notify_is_initted() != FALSE || notify_init(kAppName) != FALSE;
}

struct Caps {
  bool actions = false;
  bool body_markup = false;
};

// Asked again for every notification, so a server replaced meanwhile is judged by its own
// abilities. When the server gives no list, both flags stay false: the body goes out unescaped and
// no action is offered.
Caps server_caps() {
  Caps caps;
  GList* list = notify_get_server_caps();
  for (GList* l = list; l != nullptr; l = l->next) {
    const std::string_view cap(static_cast<const char*>(l->data));
    if (cap == "actions") caps.actions = true;
    if (cap == "body-markup") caps.body_markup = true;
  }
  g_list_free_full(list, g_free);
  return caps;
}

// With markup support "1 & 2" becomes "1 &amp; 2"; without it, escaping would show the entity
// itself to the user.
std::string body_for(std::string_view body, const Caps& caps) {
  const std::string text(body);
  if (!caps.body_markup) return text;
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

void set_common_hints(NotifyNotification* n) {
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kDesktopEntry));
  notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "the notification server did not answer";
  if (error != nullptr) g_error_free(error);
  return text;
}

NotifyNotification* slot = nullptr;
bool slot_shown = false;
OnDefault slot_on_default;

void on_action(NotifyNotification* n, char* action, gpointer) {
  if (action == nullptr || std::string_view(action) != "default" || !slot_on_default) return;
  guint id = 0;
  g_object_get(n, "id", &id, nullptr);
  // A copy: the callback may show the next notification, which replaces it.
  const OnDefault call = slot_on_default;
  call(id);
}

}  // namespace

bool service_present() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return false;
  g_free(address);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // GIO's shared connection is libnotify's too; losing the bus must not end the app.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool present = false;
  // Two questions, each with a limit of 2000 ms: does the name have an owner now, and if not, can
  // the bus start one on demand. A failed call counts as no.
  if (GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(r);
  }
  if (!present) {
    if (GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr)) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(r, "(as)", &names);
      while (g_variant_iter_next(names, "&s", &name))
        if (std::string_view(name) == kBusName) present = true;
      g_variant_iter_free(names);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return present;
}

std::expected<std::uint32_t, std::string> show_slot(std::string_view title, std::string_view body,
                                                    OnDefault on_default) {
  if (!ensure_init()) return std::unexpected(std::string("libnotify would not start"));
  const Caps caps = server_caps();
  const std::string summary(title);
  const std::string text = body_for(body, caps);
  if (slot == nullptr) {
    slot = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    set_common_hints(slot);
  } else {
    notify_notification_update(slot, summary.c_str(), text.c_str(), nullptr);
  }
  // The object is reused, so the action of the last show is removed before this one's is added; a
  // server without actions then gets none.
  notify_notification_clear_actions(slot);
  slot_on_default = std::move(on_default);
  if (caps.actions) notify_notification_add_action(slot, "default", "Open", on_action, nullptr, nullptr);
  GError* error = nullptr;
  // On failure the new callback stays stored and the shown flag keeps its earlier value, so a
  // notice shown before can still be closed.
  if (notify_notification_show(slot, &error) == FALSE) return std::unexpected(take_error(error));
  slot_shown = true;
  guint id = 0;
  g_object_get(slot, "id", &id, nullptr);
  return id;
}

void close_slot() {
  if (slot == nullptr || !slot_shown || !notify_is_initted()) return;
  // The object itself is kept for the next show; a second close in a row does nothing.
  slot_shown = false;
  notify_notification_close(slot, nullptr);
}

std::expected<void, std::string> show_plain(std::string_view title, std::string_view body) {
  if (!ensure_init()) return std::unexpected(std::string("libnotify would not start"));
  const Caps caps = server_caps();
  const std::string summary(title);
  const std::string text = body_for(body, caps);
  NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  set_common_hints(n);
  GError* error = nullptr;
  const bool ok = notify_notification_show(n, &error) != FALSE;
  // Only our reference goes: the notice stays with the server, and having no action it needs no
  // object here to answer a click.
  g_object_unref(n);
  if (!ok) return std::unexpected(take_error(error));
  return {};
}

}  // namespace ombrel_platform::notify_fdo
