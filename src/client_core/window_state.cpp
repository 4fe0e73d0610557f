/*
 * Turns a window's geometry into a small JSON file and back, and fits what was read onto the
 * monitors at hand. On restore the data runs from the file through a strict decode, where one bad
 * value drops the whole record, then through the monitor choice and the clamping, and reaches the
 * host as a rectangle. On save the host's readings go to the writer unfitted, since the limits are
 * applied at the next restore. Failures end in an empty optional or a silent return, so a caller
 * learns that nothing was loaded but not why.
 */
#include "client_core/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_unique.hpp"
#include "common/paths.hpp"
#include "common/read_file.hpp"

namespace ombrel_client_core::window_state {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests the unsigned form first because nlohmann also answers true to is_number_integer for
// unsigned values, and reading 2^63 or more as int64 would turn it negative. So 2147483648 is
// refused for int32 in the first branch, and -1 is refused for uint32 in the second, where the
// minimum is 0.
template <class Int>
std::optional<Int> whole(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return std::nullopt;
    return static_cast<Int>(i);
  }
  return std::nullopt;  // fractions, exponents, texts, …
}

// A null pointer stands for a missing key. The flag must be a real JSON boolean, so 0 or 1 in its
// place refuses the whole record.
std::optional<WinState> from_values(const json* x, const json* y, const json* w, const json* h, const json* max) {
  if (!x || !y || !w || !h || !max || !max->is_boolean()) return std::nullopt;
  auto xv = whole<std::int32_t>(*x);
  auto yv = whole<std::int32_t>(*y);
  auto wv = whole<std::uint32_t>(*w);
  auto hv = whole<std::uint32_t>(*h);
  if (!xv || !yv || !wv || !hv) return std::nullopt;
  return WinState{*xv, *yv, *wv, *hv, max->get<bool>()};
}

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

// The key names must stay the ones decode looks up. The doubled braces are fmt's escape for a
// single one.
std::string encode(const WinState& s) {
  return fmt::format("{{\n  \"x\": {},\n  \"y\": {},\n  \"w\": {},\n  \"h\": {},\n  \"maximized\": {}\n}}", s.x, s.y,
                     s.w, s.h, s.maximized);
}

std::optional<WinState> decode(std::string_view text) {
  // A key given twice makes the file unreadable; the tree reader alone
  // would keep the last.
  const auto read = ombrel_config_common::parse_json_unique_keys(text);
  if (!read) return std::nullopt;
  const json& v = *read;
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    return from_values(&v[0], &v[1], &v[2], &v[3], &v[4]);
  }
  if (!v.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> const json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  return from_values(member("x"), member("y"), member("w"), member("h"), member("maximized"));
}

std::optional<WinState> load_from(const fs::path& state_root) {
  auto text = ombrel_config_common::read_file(state_root / kFileName);
  if (!text) return std::nullopt;
  return decode(*text);
}

std::optional<WinState> load() {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return std::nullopt;
  return load_from(*root);
}

void save_to(const fs::path& state_root, const WinState& state) {
  // A name of this process and this save: two saves at once never write
  // into one temporary file.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path target = state_root / kFileName;
  const fs::path temp =
      state_root / fmt::format("{}.tmp.{}.{}", kFileName, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  const std::string bytes = encode(state);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a full write and a successful close, so the old file stays in place
  // until complete text can replace it. A failure at any of the three steps removes the temporary.
  if (done != bytes.size() || !closed || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

void save(const WinState& state) {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return;
  save_to(*root, state);
}

Rect clamp(const WinState& s, const std::vector<Rect>& monitors, std::size_t fallback) {
  if (monitors.empty()) return {s.x, s.y, std::max(s.w, kMinWidth), std::max(s.h, kMinHeight)};

  // Overlap areas in 64 bits: no sum of a position and a size can wrap.
  auto overlap = [&](const Rect& m) -> std::uint64_t {
    // Overlap along x is the smaller right edge minus the larger left edge, or 0 when the two lie
    // apart. A window at 1800, 800 wide, on a monitor from 0 to 1920 gives 1920 - 1800 = 120.
    const std::int64_t ow = std::max<std::int64_t>(
        0, std::min<std::int64_t>(std::int64_t{s.x} + s.w, std::int64_t{m.x} + m.w) - std::max<std::int64_t>(s.x, m.x));
    const std::int64_t oh = std::max<std::int64_t>(
        0, std::min<std::int64_t>(std::int64_t{s.y} + s.h, std::int64_t{m.y} + m.h) - std::max<std::int64_t>(s.y, m.y));
    // Each side is below 2^32, so the product fits in 64 unsigned bits.
    return static_cast<std::uint64_t>(ow) * static_cast<std::uint64_t>(oh);
  };
  std::size_t chosen = 0;
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto area = overlap(monitors[i]);
    if (area > best) {
      best = area;
      chosen = i;
    }
  }
  // The empty list has returned above, so size() - 1 cannot wrap.
  if (best == 0) chosen = std::min(fallback, monitors.size() - 1);
  const Rect& m = monitors[chosen];

  // A monitor smaller than the lower bound gives its own size.
  const std::uint32_t w = std::min(std::max(s.w, kMinWidth), m.w);
  const std::uint32_t h = std::min(std::max(s.h, kMinHeight), m.h);
  // As w is at most m.w, the upper limit is not below m.x. A window saved at x 3000, 800 wide, on
  // a monitor 1920 wide at 0 has the limit 1920 - 800 = 1120 and lands there. The limit is taken
  // only when s.x exceeds it, so the result fits int32 again.
  const auto x = clamp64(s.x, m.x, std::int64_t{m.x} + m.w - w);
  const auto y = clamp64(s.y, m.y, std::int64_t{m.y} + m.h - h);
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), w, h};
}

std::size_t fallback_index(const std::vector<Rect>& monitors, std::optional<Rect> primary) {
  if (!primary) return 0;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].x == primary->x && monitors[i].y == primary->y) return i;
  return 0;
}

bool restore_main_window(WindowHost& window) {
  const auto saved = load();
  if (!saved) return false;
  const auto monitors = window.monitors();
  window.place(clamp(*saved, monitors, fallback_index(monitors, window.primary_monitor())));
  if (saved->maximized) window.maximize();
  return true;
}

void save_main_window(WindowHost& window) {
  const auto position = window.outer_position();
  const auto size = window.inner_size();
  if (!position || !size) return;
  save({position->first, position->second, size->first, size->second, window.is_maximized().value_or(false)});
}

}  // namespace ombrel_client_core::window_state
