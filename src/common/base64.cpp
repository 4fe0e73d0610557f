/*
 * Turns bytes into Base64 text and back by regrouping 8-bit bytes and 6-bit letter values. Encoder
 * and decoders share one alphabet, from which the reverse table is computed at compile time. The
 * lenient decoder checks each character as it shifts it into a bit accumulator; the strict one
 * first validates characters, length and padding, then allocates once and decodes whole groups
 * without checks, leaving only the unused bits of a short last group to test. The mmap helpers
 * supply memory for large decoded buffers.
 */
#include "common/base64.hpp"

#include <sys/mman.h>

#include <array>
#include <new>

#include <fmt/format.h>

namespace ombrel_config_common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value. Characters outside the alphabet, '=' among them, give -1,
// since 0 is the valid value of 'A'.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of three, each giving four letters: 3 bytes need 4 characters, 4
  // bytes need 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits, so the last letter's unused low bits are zero, as the
    // strict decoder demands. For the single byte 'M' (77) the letter values are 19 and 16, giving
    // "TQ==".
    const std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Padding, if any, must complete the last group of four exactly.
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 0) return std::nullopt;  // "====" or "xxxx==": padding without need
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 6 bits are pending before a shift, so the 24-bit mask drops only bits already
    // written out. For "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4
    // yields 77, and the last 4 bits are ignored.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace ombrel_config_common

namespace ombrel_config_common {
namespace {

Error not_canonical(std::string message) {
  return Error{std::move(message), std::make_error_code(std::errc::invalid_argument)};
}

// Shows visible ASCII as itself and the rest in hex, so a space reads "byte 0x20" and a line feed
// "byte 0x0a".
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return fmt::format("character '{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

void* detail::allocate_large(std::size_t bytes) {
  // mmap reports failure as MAP_FAILED, not null; it becomes bad_alloc, as callers of an allocator
  // expect.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; small pages serve as well
  return p;
}

// Needs the same size as the allocation; DecodeAllocator also picks this path by that size.
void detail::free_large(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

std::expected<DecodedBytes, Error> base64_decode_strict(std::string_view text) {
  // Name the first bad character before judging the length, so a line break
  // or a URL-safe letter is reported as what it is.
  std::size_t pad = 0;
  // Counts at most two '=' as padding. A third stays in the body and is refused by the loop:
  // "A===" reports misplaced padding at offset 1.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    if (kReverse[static_cast<unsigned char>(text[i])] < 0) {
      if (text[i] == '=') return std::unexpected(not_canonical(fmt::format("misplaced padding at offset {}", i)));
      return std::unexpected(not_canonical(fmt::format("invalid {} at offset {}", describe(text[i]), i)));
    }
  }
  if (text.size() % 4 != 0) {
    // Without padding, a remainder of 2 or 3 could be completed by '='; a remainder of 1 could
    // not, so it is a bad length.
    if (pad == 0 && text.size() % 4 != 1) return std::unexpected(not_canonical("missing padding"));
    return std::unexpected(not_canonical(fmt::format("invalid length {}", text.size())));
  }
  if (pad == 2 && body % 4 != 2) return std::unexpected(not_canonical(fmt::format("misplaced padding at offset {}", body)));
  if (pad == 1 && body % 4 != 3) return std::unexpected(not_canonical(fmt::format("misplaced padding at offset {}", body)));

  // The size is exact, because the elements start uninitialized and each must be written below.
  // "TQ==" gives 0 + 3 - 2 = 1 byte, "TWE=" gives 2.
  DecodedBytes out(body / 4 * 3 + (pad == 0 ? 0 : 3 - pad));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  const std::size_t full = body / 4;
  // Four characters at a time; an invalid one cannot occur here any more.
  for (std::size_t q = 0; q < full; ++q, in += 4, o += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(kReverse[in[0]]) << 18 |
                            static_cast<std::uint32_t>(kReverse[in[1]]) << 12 |
                            static_cast<std::uint32_t>(kReverse[in[2]]) << 6 |
                            static_cast<std::uint32_t>(kReverse[in[3]]);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = body % 4;  // 0, 2 or 3
  if (rest == 2) {
    const std::uint32_t v = static_cast<std::uint32_t>(kReverse[in[0]]) << 6 | static_cast<std::uint32_t>(kReverse[in[1]]);
    // Two letters hold 12 bits, of which the byte takes the upper 8. "TQ==" gives 0x4d0 and
    // passes; "TR==" gives 0x4d1 and is refused at offset 1, so two texts cannot decode to the
    // same byte.
    if ((v & 0x0f) != 0) return std::unexpected(not_canonical(fmt::format("non-zero unused bits at offset {}", body - 1)));
    o[0] = static_cast<std::uint8_t>(v >> 4);
  } else if (rest == 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(kReverse[in[0]]) << 12 |
                            static_cast<std::uint32_t>(kReverse[in[1]]) << 6 |
                            static_cast<std::uint32_t>(kReverse[in[2]]);
    // Three letters hold 18 bits: 16 for the two bytes and 2 that must be zero.
    if ((v & 0x03) != 0) return std::unexpected(not_canonical(fmt::format("non-zero unused bits at offset {}", body - 1)));
    o[0] = static_cast<std::uint8_t>(v >> 10);
    o[1] = static_cast<std::uint8_t>(v >> 2);
  }
  return out;
}

}  // namespace ombrel_config_common
