/*
 * Keeps hyperlinks in numbered slots and turns a change of link into terminal output. An id is a
 * slot index plus one, and get answers nullptr for 0, an emptied slot or an id past the end. free_
 * counts the emptied slots; add and release must keep it exact, since live_count subtracts it. The
 * text check stands apart from the table: add does not call it.
 */
#include "termscreen/links.hpp"

namespace termscreen::links {

const Link* Links::get(std::uint16_t id) const noexcept {
  if (id == 0 || id > slots_.size()) return nullptr;
  const auto& slot = slots_[id - 1u];
  return slot ? &*slot : nullptr;
}

std::optional<std::uint16_t> Links::find(std::string_view params,
                                         std::string_view uri) const noexcept {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto& slot = slots_[i];
    if (slot && slot->uri.size() == uri.size() && slot->uri == uri && slot->params == params) {
      return static_cast<std::uint16_t>(i + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Links::add(std::string_view params, std::string_view uri) {
  // free_ spares the scan when no slot is empty. With ids 1 and 3 live and 2 released, the new
  // entry gets id 2 and the vector does not grow.
  if (free_ > 0) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) {
        slots_[i].emplace(Link{std::string(params), std::string(uri)});
        --free_;
        return static_cast<std::uint16_t>(i + 1);
      }
    }
  }
  if (slots_.size() >= kMaxLinks) return std::nullopt;
  slots_.emplace_back(Link{std::string(params), std::string(uri)});
  return static_cast<std::uint16_t>(slots_.size());
}

void Links::release(std::uint16_t id) noexcept {
  // Keeps free_ right when an id is released twice, as only a live slot may be counted as emptied.
  if (!is_live(id)) return;
  slots_[id - 1u].reset();
  ++free_;
}

std::size_t Links::live_count() const noexcept { return slots_.size() - free_; }

void Links::write_change(std::string& out, std::uint16_t before, std::uint16_t after) const {
  const Link* b = get(before);
  const Link* t = get(after);
  if (t != nullptr) {
    if (b != nullptr && b->params == t->params && b->uri == t->uri) return;
    out += "\x1b]8;";
    out += t->params;
    out += ';';
    out += t->uri;
    out += "\x1b\\";
  } else if (b != nullptr) {
    out += "\x1b]8;;\x1b\\";
  }
}

bool is_clean_text(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) return false;
      ++p;
      continue;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      cp = b & 0x0f;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // The lead byte and its `need` continuations must all be there: for E2 82 at the end, need is
    // 2 and 2 bytes remain, so the text is refused.
    if (static_cast<std::size_t>(end - p) <= need) return false;
    for (std::size_t i = 1; i <= need; ++i) {
      unsigned char c = p[i];
      if (c < lo || c > hi) return false;
      lo = 0x80;
      hi = 0xbf;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp >= 0x80 && cp <= 0x9f) return false;
    p += need + 1;
  }
  return true;
}

}  // namespace termscreen::links
