// The attention switches: desktop notifications on or off, the launcher badge
// on or off, and the bounce style; kept as one small-store file per switch in
// the namespace "attention", read afresh on every call, and watched so that
// every window hears when they change on disk, whoever changed them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_core/app_handle.hpp"
#include "microstore/store.hpp"

namespace ombrel_platform {
class DirWatch;
}

namespace ombrel_client_core::attention_style {

inline constexpr std::string_view kTarget = "ombrel_client_core::attention_style";
inline constexpr std::string_view kChangedEvent = "ombrel:attention-style-changed";

enum class Bounce { once, persistent, off };

std::string_view bounce_text(Bounce bounce) noexcept;
// Exactly "once", "persistent" or "off", case and all.
std::optional<Bounce> parse_bounce(std::string_view text) noexcept;

struct AttentionStyle {
  bool notify = true;
  bool badge = true;
  Bounce bounce = Bounce::once;
  bool operator==(const AttentionStyle&) const = default;
};

// {"notify":…,"badge":…,"bounce":"…"}, in this order.
std::string style_json(const AttentionStyle& style);

class AttentionStyleStore {
 public:
  // Resolves the state root; without one, or without the namespace, prints
  // one line on standard error and keeps the defaults, unpersisted.
  static AttentionStyleStore create();
  static AttentionStyleStore with_scope(const std::optional<std::filesystem::path>& root);

  AttentionStyle style() const;
  // Writes notify, badge, bounce in this order, stopping at the first failure.
  std::expected<void, std::string> set_style(bool notify, bool badge, Bounce bounce) const;

  bool persists() const noexcept { return store_.has_value(); }

 private:
  explicit AttentionStyleStore(std::optional<ombrel_microstore::Store> store) : store_(std::move(store)) {}
  std::optional<ombrel_microstore::Store> store_;
};

// The IPC commands' work: the switches as JSON, and setting them with the
// page's bounce word (refused unless exact, nothing written then).
std::string attention_prefs(const AttentionStyleStore& store);
std::expected<void, std::string> attention_set_prefs(const AttentionStyleStore& store, bool notify, bool badge,
                                                     std::string_view bounce);

// The running watcher of the namespace folder; keep it for the app's life.
class StyleWatcher {
 public:
  explicit StyleWatcher(std::unique_ptr<ombrel_platform::DirWatch> watch);
  ~StyleWatcher();
  StyleWatcher(StyleWatcher&&) noexcept;

 private:
  std::unique_ptr<ombrel_platform::DirWatch> watch_;
};

// Starts the watcher on the state root's "attention" namespace; none (with a
// debug line) when there is no root, no namespace or no watcher.
std::optional<StyleWatcher> watch_style_changes(const App& app);

}  // namespace ombrel_client_core::attention_style
