/*
 * Tells typed input from terminal replies by taking complete replies off the front until something
 * else appears or nothing is left. by_the_user advances by the lengths reply_length finds, and the
 * first byte or sequence that is not a known reply makes the whole input count as typed. Sequences
 * that are cut short or ambiguous therefore count as typed too.
 */
#include "runner/session/typed.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace ombrel_runner::typed {

namespace {

constexpr char ESC = 0x1b;
constexpr char BEL = 0x07;

// The length of the terminal reply at the start of `s` (which begins with
// ESC and has at least 2 bytes), or none when it is not one.
std::optional<std::size_t> reply_length(std::string_view s) {
  const char kind = s[1];
  if (kind == 'P' || kind == '_') {  // DCS, APC: up to ST
    if (s.size() < 3) return std::nullopt;
    const auto esc = s.find(ESC, 2);
    // The first ESC after the introducer must open the ST; followed by anything but a backslash,
    // it makes this no reply.
    if (esc == std::string_view::npos || esc + 1 >= s.size() || s[esc + 1] != '\\') return std::nullopt;
    return esc + 2;
  }
  if (kind == ']') {  // OSC: up to BEL or ST
    if (s.size() < 3) return std::nullopt;
    const auto end = s.find_first_of(std::string_view("\x07\x1b", 2), 2);
    if (end == std::string_view::npos) return std::nullopt;
    if (s[end] == BEL) return end + 1;
    if (end + 1 >= s.size() || s[end + 1] != '\\') return std::nullopt;
    return end + 2;
  }
  if (kind != '[') return std::nullopt;

  // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, a final byte.
  std::size_t i = 2;
  const std::size_t params_at = i;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  const std::string_view params = s.substr(params_at, i - params_at);
  const std::size_t inter_at = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  const std::string_view inter = s.substr(inter_at, i - inter_at);
  if (i >= s.size()) return std::nullopt;
  const char final = s[i];
  const std::size_t length = i + 1;

  char marker = 0;
  std::string_view rest = params;
  if (!params.empty() && (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) {
    marker = params[0];
    rest.remove_prefix(1);
  }
  std::vector<std::uint32_t> numbers;
  if (!rest.empty()) {
    std::size_t start = 0;
    while (true) {
      const auto semi = rest.find(';', start);
      std::string_view part = rest.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
      std::uint32_t value = 0;
      std::string_view digits = part;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      bool ok = !digits.empty();
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v stays far below the 64-bit limit however long the number
        // is.
        if (v > 0xFFFFFFFFu) {
          ok = false;
          break;
        }
      }
      // A part that is empty, malformed or too large stays 0 but keeps its place: "1;;3" gives 1,
      // 0, 3.
      if (ok) value = static_cast<std::uint32_t>(v);
      numbers.push_back(value);
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }

  if (!inter.empty()) {
    if (inter.size() == 1 && inter[0] == '$' && final == 'y') return length;
    return std::nullopt;
  }
  if (marker == '<') {
    // The mask 0x63 ignores the modifier bits 4, 8 and 16 and leaves motion with no button down:
    // 35 and 39 (with shift) pass, 32 (a left-button drag) and 64 (the wheel) do not.
    if ((final == 'M' || final == 'm') && !numbers.empty() && (numbers[0] & 0x63) == 0x23) return length;
    return std::nullopt;
  }
  if (marker == '?' || marker == '=' || marker == '>') {
    if (final == 'R' || final == 'n' || final == 'u') return marker == '?' ? std::optional(length) : std::nullopt;
    if (final == 'c') return (marker == '>' || marker == '?') ? std::optional(length) : std::nullopt;
    return std::nullopt;
  }
  switch (final) {
    case 'I':
    case 'O':
      return params.empty() ? std::optional(length) : std::nullopt;
    case 'M': {
      if (!params.empty()) return std::nullopt;
      if (s.size() < 6) return std::nullopt;
      const auto cb = static_cast<std::uint8_t>(s[3]);
      const auto b = static_cast<std::uint8_t>(cb - 32);
      // The button byte arrives with 32 added: 67 gives 35, motion with no button. The length 6
      // covers ESC[M and its three data bytes.
      if ((cb & 3) == 3 && (b & 0x20) && !(b & 0x40)) return 6;
      return std::nullopt;
    }
    case 'R':
      // ESC[1;2R to ESC[1;16R can also be F3 with modifiers, so they count as keys; ESC[24;80R is
      // a cursor report.
      if (numbers.size() == 2 && !(numbers[0] == 1 && numbers[1] >= 2 && numbers[1] <= 16)) return length;
      return std::nullopt;
    case 'n':
    case 't':
      return length;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool by_the_user(std::string_view input) {
  while (!input.empty()) {
    // A lone ESC is the Escape key, and reply_length needs two bytes to read.
    if (input.size() == 1 || input[0] != ESC) return true;
    const auto n = reply_length(input);
    if (!n) return true;
    input.remove_prefix(*n);
  }
  // Reached when replies made up all of the input, or it was empty.
  return false;
}

}  // namespace ombrel_runner::typed
