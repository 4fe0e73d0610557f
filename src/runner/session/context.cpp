/*
 * Turns a session's arguments and environment entries into the settings its context-window fill
 * starts from. launch_context drives the rest: it scans the arguments twice, asks session_env for
 * the two variables, and puts the window values through compact_flag and compact_env, which both
 * end in clamp_window. No state is kept here, and text that does not read gives an empty result
 * rather than an error.
 */
#include "runner/session/context.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.hpp"

namespace ombrel_runner::context {

namespace {

constexpr std::uint64_t kMinWindow = 100'000;
constexpr std::uint64_t kMaxWindow = 1'000'000;

using ombrel_config_common::trim;

}  // namespace

std::uint64_t clamp_window(std::uint64_t tokens) { return std::clamp(tokens, kMinWindow, kMaxWindow); }

std::optional<std::string> session_env(const EnvEntries& own, std::string_view name) {
  for (const auto& [n, v] : own) {
    // The first entry of that name decides, so a later duplicate is never looked at.
    if (n == name) {
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (!v || !*v || !ombrel_config_common::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> compact_env(std::string_view value) {
  const auto t = trim(value);
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + n, v);
  // More digits than 64 bits hold count as no value, not as the maximum; "250000abc" gives 250000,
  // and "42" is raised to 100000.
  if (ec != std::errc()) return std::nullopt;
  return clamp_window(v);
}

CompactFlag compact_flag(std::string_view value) {
  std::string v(trim(value));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "auto") return {CompactFlag::Kind::Auto, 0};
  double mult = 1;
  if (!v.empty() && v.back() == 'm') {
    mult = 1e6;
    v.pop_back();
  } else if (!v.empty() && v.back() == 'k') {
    mult = 1e3;
    v.pop_back();
  }
  std::string_view num = v;
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  // from_chars takes no leading plus, so one is dropped above; a second sign, or a minus, gives
  // None.
  if (num.empty() || num.front() == '+' || num.front() == '-') return {};
  double d = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != num.data() + num.size()) return {};
  if (!std::isfinite(d) || !(d > 0)) return {};
  // "200" becomes 200000, as "200k" does through its suffix; a bare 1001 is left as it is and then
  // clamped up to 100000.
  if (mult == 1 && d >= 100 && d <= 1000)
    d *= 1000;
  else
    d *= mult;
  std::uint64_t tokens;
  // Casting a double of 2^64 or more to a 64-bit integer is undefined, so such values are capped
  // first.
  if (!(d < 18446744073709551616.0))
    tokens = std::numeric_limits<std::uint64_t>::max();
  else
    tokens = static_cast<std::uint64_t>(d);
  return {CompactFlag::Kind::Value, clamp_window(tokens)};
}

Launch launch_context(const std::vector<std::string>& args, const EnvEntries& own) {
  Launch launch;
  // --model: the first one ends the scan; a trailing bare flag is passed over.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    std::optional<std::string> value;
    if (a.starts_with("--model="))
      value = a.substr(8);
    else if (a == "--model" && i + 1 < args.size())
      value = args[i + 1];
    // An empty value still ends the scan and leaves model_flag unset.
    if (value) {
      if (!value->empty()) launch.model_flag = std::move(value);
      break;
    }
  }
  // --autocompact: the first value that reads (auto included) ends the scan.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    std::optional<std::string> value;
    if (a.starts_with("--autocompact="))
      value = a.substr(14);
    else if (a == "--autocompact" && i + 1 < args.size())
      value = args[i + 1];
    if (!value) continue;
    auto flag = compact_flag(*value);
    if (flag.kind != CompactFlag::Kind::None) {
      launch.compact_flag = flag;
      break;
    }
  }
  if (auto v = session_env(own, "CLAUDE_CODE_AUTO_COMPACT_WINDOW")) launch.compact_env = compact_env(*v);
  launch.model_env = session_env(own, "ANTHROPIC_MODEL");
  // Only the session's own entries are searched; fill_for falls back to the folder it is given.
  for (const auto& [n, v] : own) {
    if (n == "CLAUDE_CONFIG_DIR") {
      launch.claude_config_dir = v;
      break;
    }
  }
  return launch;
}

}  // namespace ombrel_runner::context
