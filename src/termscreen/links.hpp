// The hyperlink table behind OSC 8: at most 1024 (parameters, URI) entries.
// A cell carries the id of an entry (slot index + 1), 0 meaning no link.
// Slots are never removed: an entry is released by emptying its slot, and
// the first empty slot is reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace termscreen::links {

inline constexpr std::size_t kMaxLinks = 1024;
inline constexpr std::size_t kMaxParams = 256;
inline constexpr std::size_t kMaxUri = 2048;

struct Link {
  std::string params;  // the whole parameter field as received, not taken apart
  std::string uri;
};

class Links {
 public:
  // The entry of a live id, or nullptr for 0 and for empty or missing slots.
  const Link* get(std::uint16_t id) const noexcept;
  bool is_live(std::uint16_t id) const noexcept { return get(id) != nullptr; }

  // The lowest live id holding exactly these parameters and URI.
  std::optional<std::uint16_t> find(std::string_view params, std::string_view uri) const noexcept;

  // Stores a new entry (the texts already checked) in the first empty slot
  // or a new one; nothing when 1024 slots are in use.
  std::optional<std::uint16_t> add(std::string_view params, std::string_view uri);

  // Empties the slot of a live id.
  void release(std::uint16_t id) noexcept;

  // Appends the OSC 8 sequence that switches a terminal from link `before`
  // to link `after` (entries with equal texts count as the same link).
  void write_change(std::string& out, std::uint16_t before, std::uint16_t after) const;

  std::size_t slot_count() const noexcept { return slots_.size(); }
  std::size_t live_count() const noexcept;
  bool full() const noexcept { return slots_.size() >= kMaxLinks && free_ == 0; }
  void clear() noexcept {
    slots_.clear();
    free_ = 0;
  }

 private:
  std::vector<std::optional<Link>> slots_;
  std::size_t free_ = 0;  // empty slots
};

// Text accepted in a link: valid UTF-8 with no code point below U+0020 and
// none from U+007F to U+009F.
bool is_clean_text(std::string_view bytes) noexcept;

}  // namespace termscreen::links
