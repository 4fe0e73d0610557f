/*
 * Broadcasts a launcher entry's count and flags as one D-Bus signal over a private session
 * connection. The connection is kept between calls under a mutex, replaced once it is found
 * closed, and lent to each call with a reference of its own, so the signal is sent outside the
 * lock.
 */
#include "platform/launcher_badge.hpp"

#include <gio/gio.h>

#include <mutex>

namespace ombrel_platform::launcher_badge {
namespace {

std::mutex bus_mutex;
GDBusConnection* bus = nullptr;

// A connection of our own rather than GIO's shared one, which ends the
// process when the bus goes away.
GDBusConnection* session_bus() {
  std::lock_guard lock(bus_mutex);
  if (bus != nullptr && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
  if (bus == nullptr) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  // The added reference keeps the connection alive for the caller even when another thread finds
  // it closed and drops the shared one.
  return bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
}

}  // namespace

bool update(std::int64_t count, bool count_visible, bool urgent) {
  GDBusConnection* connection = session_bus();
  if (connection == nullptr) return false;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count_visible));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(urgent));
  // The null destination makes it a broadcast; success means the message was queued, not that a
  // dock read it.
  const gboolean ok = g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface, "Update",
                                                    g_variant_new("(sa{sv})", kAppUri, &props), nullptr);
  g_object_unref(connection);
  return ok != FALSE;
}

}  // namespace ombrel_platform::launcher_badge
