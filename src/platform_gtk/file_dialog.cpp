/*
 * Lets a coroutine on any thread ask the user for a file. pick_one_file hands a Job to show on the
 * main context and waits on a oneshot channel; on_response sends the answer through it.
 */
#include "platform_gtk/file_dialog.hpp"

#include <string>
#include <utility>

#include "common/async/oneshot.hpp"

namespace ombrel_platform::gtk {

namespace async = ombrel_config_common::async;
using ombrel_ardu_desktop::DialogAnswer;

namespace {

struct Job {
  async::OneshotSender<DialogAnswer> answer;
  std::string title;
  std::function<GtkWindow*()> parent;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the Job that pick_one_file allocated, so it is freed on return.
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  DialogAnswer answer = ombrel_ardu_desktop::Cancelled{};
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // A file without a local path, such as one on a network share, gives null here and is
      // reported by its URI.
      if (char* path = g_file_get_path(file)) {
        answer = ombrel_ardu_desktop::LocalFile{path};
        g_free(path);
      } else {
        char* uri = g_file_get_uri(file);
        answer = ombrel_ardu_desktop::NotLocal{uri != nullptr ? uri : ""};
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  job->answer.send(std::move(answer));
  // A native dialog isn't owned by GTK, so the reference from its creation is kept until the
  // response and dropped here.
  g_object_unref(dialog);
}

gboolean show(gpointer data) {
  auto* job = static_cast<Job*>(data);
  GtkWindow* parent = job->parent ? job->parent() : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(job->title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

boost::asio::awaitable<std::optional<DialogAnswer>> NativeFileDialog::pick_one_file(std::string title) {
  auto [tx, rx] = async::make_oneshot<DialogAnswer>();
  auto* job = new Job{std::move(tx), std::move(title), parent_};
  // Runs show at once if this thread can own the default main context, otherwise queues it there.
  // The job must not be touched afterwards.
  g_main_context_invoke(nullptr, show, job);
  std::optional<DialogAnswer> answer = co_await rx.receive();
  co_return answer;
}

}  // namespace ombrel_platform::gtk
