/*
 * Reduces free text to comparable or displayable names, and finds bus parties by their exact
 * address. Both text functions decode one code point at a time and hold a separator back in `gap`
 * until a kept character follows, so none is written at the start. suggest compares slugs to offer
 * addresses for a name, while the other lookups compare ids as they stand. Pointers from the
 * lookups reach into the registry's own lists and last no longer than those lists stay unchanged;
 * set_providers, for one, replaces the provider list.
 */
#include "runner/bus/model/names.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utf8proc.h>

#include "common/text.hpp"

namespace ombrel_runner::bus::model {

namespace {

using ombrel_config_common::append_utf8;
using ombrel_config_common::decode_utf8;
using ombrel_config_common::is_white_space;

// Upper-case letters fail this test, so slug lowers each code point before asking.
bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string slug(std::string_view text) {
  std::string out;
  bool gap = false;
  std::size_t chars = 0;
  // Characters come out ASCII only, so bytes are characters here.
  auto put = [&](char32_t lower) {
    if (ascii_alnum(lower)) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(static_cast<char>(lower));
    } else {
      gap = true;
    }
  };
  for (std::size_t pos = 0; pos < text.size() && chars < 64;) {
    const auto ch = decode_utf8(text, pos);
    pos += ch.length;
    // utf8proc_tolower maps one code point to one, so this two-code-point result is written out.
    // U+0307 just opens a gap: U+0130 followed by "x" gives "i-x".
    if (ch.code_point == 0x130) {  // full lower case: "i" and U+0307
      put('i');
      put(0x307);
    } else {
      put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch.code_point))));
    }
    chars = out.size();
  }
  // The cut can fall right after a hyphen: 31 letters, a space and one more letter make 33
  // characters, and the first 32 end in "-", which the loop below removes.
  if (out.size() > 32) out.resize(32);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string label(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size() && chars < 64;) {
    const auto ch = decode_utf8(text, pos);
    const auto bytes = text.substr(pos, ch.length);
    pos += ch.length;
    if (control(ch.code_point) || is_white_space(ch.code_point)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      // A space as the 64th character would end the label in a space.
      if (chars + 1 == 64) break;
      out.push_back(' ');
      ++chars;
    }
    gap = false;
    if (ch.valid) {
      out.append(bytes);
    } else {
      // Bytes that do not decode count as one character and are replaced, so they do not reach the
      // label.
      append_utf8(out, 0xFFFD);
    }
    ++chars;
  }
  return out;
}

std::string title_of(std::string_view name, std::string_view kind, std::string_view folder, std::string_view key) {
  if (auto n = label(name); !n.empty()) return n;
  if (auto f = label(folder); !f.empty()) return fmt::format("{} · {}", kind, f);
  while (key.starts_with("sid:")) key.remove_prefix(4);
  // Characters that are not hex digits are skipped and capitals lowered: the key "g7A-b3c" gives
  // "7ab3".
  std::string digits;
  for (char c : key) {
    if (digits.size() == 4) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits.push_back(c);
    if (c >= 'A' && c <= 'F') digits.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  auto out = fmt::format("{} {}", kind, digits);
  // A key without hex digits leaves a space after the kind, which the trim takes off.
  return std::string(ombrel_config_common::trim(out));
}

std::string_view address_of(const Sender& sender) {
  return sender.kind == Sender::Kind::Host ? std::string_view("host") : std::string_view(sender.id);
}

bool is_provider_address(std::string_view address) { return address.starts_with("pv-"); }

Mailbox* by_id(Registry& r, std::string_view id) {
  auto it = std::find_if(r.mailboxes.begin(), r.mailboxes.end(), [&](const Mailbox& m) { return m.id == id; });
  return it == r.mailboxes.end() ? nullptr : &*it;
}
const Mailbox* by_id(const Registry& r, std::string_view id) { return by_id(const_cast<Registry&>(r), id); }

Provider* provider_by_id(Registry& r, std::string_view id) {
  auto it = std::find_if(r.providers.begin(), r.providers.end(), [&](const Provider& p) { return p.id == id; });
  return it == r.providers.end() ? nullptr : &*it;
}
const Provider* provider_by_id(const Registry& r, std::string_view id) {
  return provider_by_id(const_cast<Registry&>(r), id);
}

std::optional<std::string> address(const Registry& r, std::string_view text) {
  if (by_id(r, text) || provider_by_id(r, text)) return std::string(text);
  return std::nullopt;
}

std::string name_of(const Registry& r, std::string_view addr) {
  if (const auto* m = by_id(r, addr)) return m->name;
  if (const auto* p = provider_by_id(r, addr)) return p->name;
  return std::string(addr);
}

std::vector<std::pair<std::string, std::string>> suggest(const Registry& r, std::string_view wanted) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto key = slug(wanted);
  // An empty slug would otherwise match every party whose name also reduces to nothing.
  if (key.empty()) return out;
  for (const auto& m : r.mailboxes)
    if (slug(m.name) == key) out.emplace_back(m.id, m.name);
  for (const auto& p : r.providers)
    if (slug(p.name) == key) out.emplace_back(p.id, p.name);
  return out;
}

}  // namespace ombrel_runner::bus::model
