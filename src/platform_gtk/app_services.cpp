/*
 * Serves the command table and the script bridge with what they need from the desktop: page
 * channels, the resource folder, the system opener and operations on the main window. The window
 * is asked for anew on each window call, so a call made before it exists gets an error rather than
 * a stale pointer. Channels go through a bridge pointer that starts null and is set later, so
 * until then a lookup gives null. Paths, addresses and revealed items all end in the same opener
 * helper, and failures come back as text.
 */
#include "platform_gtk/app_services.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/opener.hpp"

namespace ombrel_platform::gtk {

namespace fs = std::filesystem;
namespace log = ombrel_config_common::logging;

namespace {

constexpr std::string_view kTarget = "ombrel_ardu_desktop";

std::expected<void, std::string> open_with_system(const std::string& target) {
  auto started = ombrel_platform::start_opener(target);
  if (!started) return std::unexpected(started.error().message);
  return {};
}

bool is_fullscreen(GtkWindow* window) {
  // A widget has no GDK window until it is realized; that case counts as not fullscreen.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// A move by the pointer, from where the pointer is now.
void start_dragging(GtkWindow* window) {
  // Each step of the chain may give null, as on a seat without a pointer, and then no drag starts.
  // The position is in root coordinates, as the move drag expects, and 1 is the primary mouse
  // button.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace

// The dialog copies the member, not the parameter, which is already moved from; this needs main_
// declared before dialog_.
AppServices::AppServices(std::function<GtkWindow*()> main, Settings settings)
    : main_(std::move(main)), settings_(std::move(settings)), dialog_(main_) {}

std::shared_ptr<ombrel_ardu_desktop::hub_links::Channel> AppServices::channel(std::string_view ref) {
  // Loaded once, so the null test and the call use the same pointer.
  Bridge* bridge = bridge_.load();
  return bridge != nullptr ? bridge->channel(ref) : nullptr;
}

std::expected<fs::path, std::string> AppServices::resource_dir() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's folder cannot be told ({})", ec.message()));
  const fs::path dir = program.parent_path() / "resources";
  if (!fs::is_directory(dir, ec)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  return dir;
}

std::expected<void, std::string> AppServices::open_path(const fs::path& path) { return open_with_system(path.string()); }

std::expected<nlohmann::ordered_json, std::string> AppServices::window_call(std::string_view op) {
  GtkWindow* window = main_();
  if (window == nullptr) return std::unexpected(std::string("the main window is not open"));
  if (op == "isFullscreen") return is_fullscreen(window);
  if (op == "isMaximized") return gtk_window_is_maximized(window) != FALSE;
  if (op == "setFocus") {
    gtk_window_present(window);
  } else if (op == "close") {
    gtk_window_close(window);  // the window's own close handling decides
  } else if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "maximize") {
    gtk_window_maximize(window);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(window);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (op == "startDragging") {
    start_dragging(window);
  }
  // Actions answer with JSON null, and so does an operation name that matched no branch; only the
  // two queries give a boolean.
  return nullptr;
}

std::expected<void, std::string> AppServices::open_url(std::string_view url) { return open_with_system(std::string(url)); }

// The file manager shows the folder that holds the item.
std::expected<void, std::string> AppServices::reveal_item(std::string_view path) {
  // "/a/b.txt" opens "/a"; a bare "b.txt" has no parent path and is opened itself.
  const fs::path item(path);
  const fs::path folder = item.has_parent_path() ? item.parent_path() : item;
  return open_with_system(folder.string());
}

void AppServices::page_event(std::string_view event, const nlohmann::json&) {
  OMBREL_LOG(log::Level::debug, kTarget, "page event", {"event", std::string(event)});
}

}  // namespace ombrel_platform::gtk
