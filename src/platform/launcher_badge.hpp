// The launcher badge of Linux docks: the signal
// com.canonical.Unity.LauncherEntry.Update on the session bus, naming the
// application by its desktop entry and carrying the count, whether it shows,
// and whether the entry asks for attention. Docks that implement it (Plank,
// Dash to Dock, KDE's task manager) show the count; plain GNOME does not.
#pragma once

#include <cstdint>

namespace ombrel_platform::launcher_badge {

inline constexpr const char* kAppUri = "application://ombrel-vask.desktop";
inline constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/ombrel_vask";
inline constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

// Emits one Update signal. False, silently, when there is no session bus.
// Safe from any thread; the connection is made once and remade when lost.
bool update(std::int64_t count, bool count_visible, bool urgent);

}  // namespace ombrel_platform::launcher_badge
