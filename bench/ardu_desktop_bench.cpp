// Answering the largest asset of the table through the scheme, beside a
// bare brotli decode of the same stream: the scheme's own work (path
// resolution, lookup, headers) should stay small next to the decode.
//
// The tray and the keys: the tray task's tick over 500 sessions; one
// blinking tick's calls to the indicator beside bare libayatana calls with
// the same texts; the key monitor on a window beside a handler that returns
// at once, both fed the same synthetic key events. The GTK cases need a
// display (run under xvfb-run, with a session bus for the indicator).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ardu_desktop/context.hpp"
#include "ardu_desktop/scheme.hpp"
#include "ardu_desktop/tray.hpp"
#include "platform_gtk/keys.hpp"
#include "platform_gtk/tray_appindicator.hpp"

namespace {

using namespace ombrel_ardu_desktop;

const AssetEntry& largest() {
  static const AssetTable table = embedded_assets();
  const AssetEntry* best = &table.entries().front();
  for (const auto& e : table.entries()) {
    if (e.plain_size > best->plain_size) best = &e;
  }
  return *best;
}

void BM_SchemeAnswersLargestAsset(benchmark::State& state) {
  ShellContext ctx = build_context();
  scheme::Scheme s(ctx.assets, ctx.page_policy, true);
  const AssetEntry& e = largest();
  std::string target(e.path);
  for (auto _ : state) {
    scheme::Response r = s.answer(target);
    benchmark::DoNotOptimize(r.body.data());
    if (r.body.size() != e.plain_size) state.SkipWithError("wrong size");
  }
  state.SetLabel(std::string(e.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.plain_size));
}
BENCHMARK(BM_SchemeAnswersLargestAsset)->Unit(benchmark::kMicrosecond);

void BM_BareBrotliDecodeLargestAsset(benchmark::State& state) {
  AssetTable table = embedded_assets();
  const AssetEntry& e = largest();
  auto packed = table.compressed(e);
  std::string out;
  for (auto _ : state) {
    out.assign(e.plain_size, '\0');  // the buffer a response needs anyway
    size_t size = out.size();
    BrotliDecoderDecompress(packed.size(), packed.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(e.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.plain_size));
}
BENCHMARK(BM_BareBrotliDecodeLargestAsset)->Unit(benchmark::kMicrosecond);

// The same decode into a new buffer each time, as a response needs one.
void BM_BareBrotliDecodeFreshBuffer(benchmark::State& state) {
  AssetTable table = embedded_assets();
  const AssetEntry& e = largest();
  auto packed = table.compressed(e);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[e.plain_size]);
    size_t size = e.plain_size;
    BrotliDecoderDecompress(packed.size(), packed.data(), &size, out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetLabel(std::string(e.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.plain_size));
}
BENCHMARK(BM_BareBrotliDecodeFreshBuffer)->Unit(benchmark::kMicrosecond);


namespace tray = ombrel_ardu_desktop::tray;

// 500 sessions, one in ten alerting (one of them loudly), some muted.
std::vector<tray::Note> five_hundred_notes() {
  std::vector<tray::Note> notes(500);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    notes[i].alerting = i % 10 == 0;
    notes[i].quiet = notes[i].alerting && i != 250;
    notes[i].muted = i % 7 == 0;
  }
  return notes;
}

void BM_TrayTick500Sessions(benchmark::State& state) {
  const std::vector<tray::Note> notes = five_hundred_notes();
  tray::BlinkState blink;
  for (auto _ : state) {
    tray::Tick tick = tray::tray_tick(notes, false, true, blink);
    benchmark::DoNotOptimize(tick.title.data());
  }
}
BENCHMARK(BM_TrayTick500Sessions);

// GTK on this thread, which then owns the main context as the program's
// main thread does; false without a display.
bool gtk_here() {
  static const bool ok = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_main_context_acquire(g_main_context_default());
    return true;
  }();
  return ok;
}

const std::filesystem::path& pictures_folder() {
  static const std::filesystem::path folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("ardu-desktop-bench-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("ardu-desktop-bench-" + std::to_string(::getpid())),
                                  ignored);
    });
    return f;
  }();
  return folder;
}

// A blinking tick (one loud alert, the window not in front): the picture
// changes every tick, so each hands over a picture and a title.
void BM_TrayBlinkingTickCalls(benchmark::State& state) {
  if (!gtk_here()) return state.SkipWithError("no display");
  auto item = ombrel_platform::gtk::AppIndicatorTray::create(pictures_folder(), [](std::string_view) {});
  if (!item) return state.SkipWithError(item.error().c_str());
  const std::vector<tray::Note> notes = five_hundred_notes();
  tray::BlinkState blink;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    tray::Tick tick = tray::tray_tick(notes, false, true, blink);
    if (tick.new_picture) {
      (*item)->set_picture(*tick.new_picture);
      ++pictures;
    }
    (*item)->set_title(tick.title);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  state.counters["pictures_per_tick"] = static_cast<double>(pictures) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrayBlinkingTickCalls)->Unit(benchmark::kMicrosecond);

void BM_BareIndicatorCalls(benchmark::State& state) {
  if (!gtk_here()) return state.SkipWithError("no display");
  AppIndicator* indicator =
      app_indicator_new("ombrel-tray-bench", "ombrel-tray-symbolic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, pictures_folder().c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  const std::string title = tray::title(500, 50);
  const std::array<const char*, 2> names{"ombrel-tray-attention-symbolic", "ombrel-tray-symbolic"};
  std::size_t i = 0;
  for (auto _ : state) {
    app_indicator_set_icon_full(indicator, names[i++ % 2], "Ombrel Vask");
    app_indicator_set_title(indicator, title.c_str());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  g_object_unref(indicator);
}
BENCHMARK(BM_BareIndicatorCalls)->Unit(benchmark::kMicrosecond);

// The same synthetic key events for both windows: a swallowed chord
// (Super+Ctrl+Left), and three that pass (Super+Ctrl+Shift+Up, Alt+Left, "a").
struct KeyWindow {
  GtkWidget* window = nullptr;
  std::vector<GdkEvent*> events;

  KeyWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window);
    const std::array<std::pair<guint, guint>, 4> keys{{
        {GDK_KEY_Left, GDK_SUPER_MASK | GDK_CONTROL_MASK},
        {GDK_KEY_Up, GDK_SUPER_MASK | GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {GDK_KEY_Left, GDK_MOD1_MASK},
        {GDK_KEY_a, 0},
    }};
    for (const auto& [keyval, mods] : keys) {
      GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
      e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      e->key.keyval = keyval;
      e->key.state = mods;
      events.push_back(e);
    }
  }
  ~KeyWindow() {
    for (GdkEvent* e : events) gdk_event_free(e);
    gtk_widget_destroy(window);
  }
  // Stops every key here, after the handlers connected before it, so
  // neither window goes on to GTK's own key handling.
  void stop_after() {
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer) -> gboolean { return TRUE; }), nullptr);
  }
  void feed(benchmark::State& state) {
    for (auto _ : state) {
      for (GdkEvent* e : events) {
        gboolean handled = FALSE;
        g_signal_emit_by_name(window, "key-press-event", e, &handled);
        benchmark::DoNotOptimize(handled);
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
  }
};

void BM_KeyMonitor(benchmark::State& state) {
  if (!gtk_here()) return state.SkipWithError("no display");
  KeyWindow w;
  std::int64_t actions = 0;
  ombrel_platform::gtk::install_key_monitor(GTK_WINDOW(w.window), [&](std::string_view) {
    ++actions;
    return true;
  });
  w.stop_after();
  w.feed(state);
  if (actions != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("the chord was not taken");
}
BENCHMARK(BM_KeyMonitor);

void BM_KeyHandlerReturningAtOnce(benchmark::State& state) {
  if (!gtk_here()) return state.SkipWithError("no display");
  KeyWindow w;
  w.stop_after();
  w.feed(state);
}
BENCHMARK(BM_KeyHandlerReturningAtOnce);

}  // namespace
