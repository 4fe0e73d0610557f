/*
 * Stores the three attention switches and announces changes to them. Settings go from
 * attention_set_prefs through set_style into one key each, and come back through style and
 * style_json, with nothing cached in between. The watcher works apart from that path: it observes
 * the namespace folder and emits an event that carries no values, so a listener has to read the
 * switches again.
 */
#include "client_core/attention_style.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "platform/dir_watch.hpp"

namespace ombrel_client_core::attention_style {

namespace logging = ombrel_config_common::logging;
using ombrel_microstore::Store;

namespace {
constexpr std::string_view kNamespace = "attention";

// Only the exact text "0" means off. A missing value, or any other text, leaves the switch on,
// which matches the defaults of AttentionStyle.
bool switch_on(const std::optional<std::string>& value) { return !(value && *value == "0"); }
}  // namespace

// The switch names each style without a default label, and `once` shares the final return, which
// also answers for a value outside the enum.
std::string_view bounce_text(Bounce bounce) noexcept {
  switch (bounce) {
    case Bounce::persistent:
      return "persistent";
    case Bounce::off:
      return "off";
    case Bounce::once:
      break;
  }
  return "once";
}

// These words must stay the same as those of bounce_text, which set_style writes to disk. If they
// differed, style() would read a stored choice back as `once`.
std::optional<Bounce> parse_bounce(std::string_view text) noexcept {
  if (text == "once") return Bounce::once;
  if (text == "persistent") return Bounce::persistent;
  if (text == "off") return Bounce::off;
  return std::nullopt;
}

std::string style_json(const AttentionStyle& style) {
  // Doubled braces print as single ones, and fmt writes a bool as true or false, which is valid
  // JSON. The bounce words need no escaping. The defaults give
  // {"notify":true,"badge":true,"bounce":"once"}.
  return fmt::format(R"({{"notify":{},"badge":{},"bounce":"{}"}})", style.notify, style.badge,
                     bounce_text(style.bounce));
}

AttentionStyleStore AttentionStyleStore::create() {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) {
    std::fputs(fmt::format("ombrel: cannot resolve the state root ({}) — attention prefs use the default and won't "
                           "persist\n",
                           root.error().message)
                   .c_str(),
               stderr);
    return AttentionStyleStore(std::nullopt);
  }
  return with_scope(*root);
}

AttentionStyleStore AttentionStyleStore::with_scope(const std::optional<std::filesystem::path>& root) {
  // Silent, unlike the failure below: create() has already printed its line when it finds no root.
  if (!root) return AttentionStyleStore(std::nullopt);
  auto store = Store::open(*root, kNamespace);
  if (!store) {
    std::fputs(fmt::format("ombrel: attention settings unavailable ({}) — the attention switches will not persist\n",
                           store.error().message)
                   .c_str(),
               stderr);
    // With no store, style() returns the defaults, set_style() refuses and persists() is false.
    return AttentionStyleStore(std::nullopt);
  }
  return AttentionStyleStore(std::move(*store));
}

AttentionStyle AttentionStyleStore::style() const {
  AttentionStyle style;
  if (!store_) return style;
  style.notify = switch_on(store_->get("notify"));
  style.badge = switch_on(store_->get("badge"));
  const auto bounce = store_->get("bounce");
  // A missing key and an unknown word both read as `once`, so a damaged value never reaches the
  // page.
  style.bounce = bounce ? parse_bounce(*bounce).value_or(Bounce::once) : Bounce::once;
  return style;
}

// The three writes are separate and none is undone. If the badge write fails, the new notify value
// is already stored and the bounce key keeps its old one.
std::expected<void, std::string> AttentionStyleStore::set_style(bool notify, bool badge, Bounce bounce) const {
  if (!store_) return std::unexpected(std::string("no state root — attention prefs have nowhere to live"));
  if (auto r = store_->set("notify", notify ? "1" : "0"); !r)
    return std::unexpected(fmt::format("cannot write the desktop-notification switch: {}", r.error().message));
  if (auto r = store_->set("badge", badge ? "1" : "0"); !r)
    return std::unexpected(fmt::format("cannot write the attention badge switch: {}", r.error().message));
  if (auto r = store_->set("bounce", bounce_text(bounce)); !r)
    return std::unexpected(fmt::format("cannot write the attention bounce switch: {}", r.error().message));
  return {};
}

std::string attention_prefs(const AttentionStyleStore& store) { return style_json(store.style()); }

std::expected<void, std::string> attention_set_prefs(const AttentionStyleStore& store, bool notify, bool badge,
                                                     std::string_view bounce) {
  // Parsed before the first write, so a refused word leaves all three keys as they were.
  const auto parsed = parse_bounce(bounce);
  if (!parsed) return std::unexpected(fmt::format("unknown bounce style: {}", bounce));
  return store.set_style(notify, badge, *parsed);
}

// The constructor, destructor and move are defined here because the header only declares DirWatch,
// and unique_ptr needs the complete type to destroy it.
StyleWatcher::StyleWatcher(std::unique_ptr<ombrel_platform::DirWatch> watch) : watch_(std::move(watch)) {}
StyleWatcher::~StyleWatcher() = default;
StyleWatcher::StyleWatcher(StyleWatcher&&) noexcept = default;

std::optional<StyleWatcher> watch_style_changes(const App& app) {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) {
    OMBREL_LOG(logging::Level::debug, kTarget, "attention watch: no state root", {"error", root.error().message});
    return std::nullopt;
  }
  // Opened only to learn the namespace folder; the callback reads no values, so this store can go
  // when the function returns.
  auto store = Store::open(*root, kNamespace);
  if (!store) {
    OMBREL_LOG(logging::Level::debug, kTarget, "attention watch: cannot open the store",
               {"error", store.error().message});
    return std::nullopt;
  }
  // Only the final rename of a small-store write counts: its temporary
  // sibling is named after the key followed by ".tmp" and a process id.
  // A weak handle: the shell keeps the watcher, so a strong one would keep the shell.
  std::weak_ptr<AppHandle> weak = app;
  auto watch = ombrel_platform::DirWatch::start(store->folder(), [weak](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      // Looks for ".tmp" anywhere in the name, so a key containing it would not be announced. An
      // empty or non-UTF-8 name cannot be one of the switches.
      if (name.empty() || !ombrel_config_common::is_utf8(name) || name.find(".tmp") != std::string::npos) continue;
      OMBREL_LOG(logging::Level::debug, kTarget, "attention style changed on disk — telling the windows",
                 {"key", name});
      // Window events may be emitted only on the main thread, so the work is posted there. The
      // task holds a weak handle as well and locks it again, since the shell may be gone by the
      // time it runs. Each name posts its own event: a batch of "notify", "badge" and "bounce"
      // sends three.
      if (auto app = weak.lock()) app->run_on_main([weak] {
          if (auto a = weak.lock()) a->emit(kChangedEvent, "null");
        });
    }
  });
  if (!watch) {
    OMBREL_LOG(logging::Level::debug, kTarget, "attention watch: watcher would not start",
               {"error", watch.error().message});
    return std::nullopt;
  }
  // The caller has to keep the returned object, as it is the sole owner of the watch.
  return StyleWatcher(std::move(*watch));
}

}  // namespace ombrel_client_core::attention_style
