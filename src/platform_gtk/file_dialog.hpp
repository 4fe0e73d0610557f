// The native file dialog of `ombrel_add_custom_type`: a GtkFileChooserNative
// (the desktop portal's dialog where one runs), shown on the GTK main thread
// over the main window; the command's task waits for the answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "ardu_desktop/add_custom_type.hpp"

namespace ombrel_platform::gtk {

class NativeFileDialog final : public ombrel_ardu_desktop::FileDialog {
 public:
  // `parent` gives the window the dialog belongs to (or null), on the main
  // thread.
  explicit NativeFileDialog(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  boost::asio::awaitable<std::optional<ombrel_ardu_desktop::DialogAnswer>> pick_one_file(std::string title) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace ombrel_platform::gtk
