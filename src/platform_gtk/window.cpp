/*
 * Wraps a GTK window and its web view behind the shell's window interface, and reports the
 * monitors in the same units. SetupShell builds the one main window through build_main_window(),
 * handing it the before-load hook, so set_before_load() has to be called earlier to have an
 * effect. Setters divide incoming physical pixels by the scale and getters multiply by it. The
 * monitor functions use each monitor's own scale instead of the window's.
 */
#include "platform_gtk/window.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace ombrel_platform::gtk {

namespace ops = ombrel_ardu_desktop::window_ops;

namespace {

// Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would turn it
// negative.
int to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

Window::Window(const WebContext& context, const ombrel_ardu_desktop::setup::WindowSpec& spec,
               const BeforeLoad& before_load) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK owns a toplevel window itself, so this takes a second reference. It keeps the pointer
  // valid even if the window is destroyed elsewhere, until the destructor gives it back.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_role(window_, spec.label.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  view_ = make_web_view(context, spec.init_script, spec.guard);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Showing a window does not show its children, so the view is made visible now and appears when
  // show() is called.
  gtk_widget_show(GTK_WIDGET(view_));
  // Must come before the load: what the hook adds to the view has to be there when the first page
  // starts.
  if (before_load) before_load(view_, spec);
  webkit_web_view_load_uri(view_, spec.url.c_str());
}

Window::~Window() {
  if (window_ != nullptr) {
    // Destroying takes the window out of GTK and releases the view inside it; the unref then gives
    // back the reference from the constructor.
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

// At least 1, because the setters divide by it.
int Window::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

void Window::show() { gtk_widget_show(GTK_WIDGET(window_)); }
void Window::unminimize() { gtk_window_deiconify(window_); }
void Window::focus() { gtk_window_present(window_); }
void Window::maximize() { gtk_window_maximize(window_); }

void Window::set_size(std::uint32_t w, std::uint32_t h) {
  int s = scale();
  // GTK refuses a size below 1, hence the lower bound. At scale 2, a width of 2561 becomes 1280,
  // which size() reports as 2560; a width of 1 gives 0 and is raised to 1.
  gtk_window_resize(window_, std::max(1, to_int(w / s)), std::max(1, to_int(h / s)));
}

void Window::set_position(std::int64_t x, std::int64_t y) {
  int s = scale();
  gtk_window_move(window_, to_int(x / s), to_int(y / s));
}

std::optional<bool> Window::is_maximized() const { return gtk_window_is_maximized(window_) != FALSE; }

std::optional<ops::Point> Window::position() const {
  if (on_wayland()) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  // Widened to 64 bits before the multiplication, so the product cannot overflow an int.
  return ops::Point{std::int64_t{x} * scale(), std::int64_t{y} * scale()};
}

std::optional<ops::Size> Window::size() const {
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return ops::Size{std::int64_t{w} * scale(), std::int64_t{h} * scale()};
}

void Window::set_icon(const ombrel_ardu_desktop::IconPixels& icon) {
  GBytes* bytes = g_bytes_new(icon.data(), icon.size());
  // Reads the pixels as RGBA, 8 bits a channel, with no padding between rows. The pixbuf holds a
  // reference to the bytes and the window one to the pixbuf, so both local references can go.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ombrel_ardu_desktop::kIconSide,
                                                ombrel_ardu_desktop::kIconSide, ombrel_ardu_desktop::kIconSide * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
}

std::expected<ops::MainWindow*, std::string> SetupShell::build_main_window(
    const ombrel_ardu_desktop::setup::WindowSpec& spec) {
  if (main_) return std::unexpected(std::string("the window \"main\" already exists"));
  main_ = std::make_unique<Window>(context_, spec, before_load_);
  return main_.get();
}

// The `gtk::` prefix is needed: the bare name would find this member and call itself without end.
std::vector<ops::Rect> SetupShell::monitors() const { return gtk::monitors(); }
std::optional<ops::Point> SetupShell::primary_monitor() const { return gtk::primary_monitor(); }

void SetupShell::set_window_icon(ops::MainWindow& window, const ombrel_ardu_desktop::IconPixels& icon) {
  // A MainWindow of another class is left without an icon, silently.
  if (auto* w = dynamic_cast<Window*>(&window)) w->set_icon(icon);
}

void on_close_request(Window& window, std::function<void()> on_close) {
  g_signal_connect_data(
      window.gtk_window(), "delete-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return TRUE;  // the window stays
      }),
      new std::function<void()>(std::move(on_close)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags{});
}

std::vector<ops::Rect> monitors() {
  std::vector<ops::Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    std::int64_t s = std::max(1, gdk_monitor_get_scale_factor(m));
    // For example, a 1920 by 1080 monitor at x 1920 with scale 2 gives x 3840, width 3840 and
    // height 2160.
    out.push_back({r.x * s, r.y * s, r.width * s, r.height * s});
  }
  return out;
}

std::optional<ops::Point> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (m == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  std::int64_t s = std::max(1, gdk_monitor_get_scale_factor(m));
  return ops::Point{r.x * s, r.y * s};
}

}  // namespace ombrel_platform::gtk
