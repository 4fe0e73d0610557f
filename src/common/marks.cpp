/*
 * Decides whether third-party marks are hidden, from an environment variable and a setting in
 * ui.toml. One function gathers the two inputs from the process and the disk; the other judges
 * them as plain values, so it can be called without either. Either source alone can hide the
 * marks, and neither can overrule the other.
 */
#include "common/marks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <toml.hpp>
#include <variant>

#include "common/logging.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace ombrel_config_common::marks {

namespace {

constexpr std::string_view kTarget = "ombrel_config_common::marks";

// Returns true for a word that switches the option on, whatever its case or surrounding space: "
// Yes " counts, while "0" and blank text do not.
bool variable_says_off(std::string_view text) {
  std::string word(trim(text));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// ui.toml as UiConfig, or the TOML reader's error text.
std::variant<UiConfig, std::string> read_ui_config(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    const auto doc = toml::parse(in, "ui.toml");
    UiConfig config;
    // A missing key keeps UiConfig's default. A value that is not a boolean makes find throw, so
    // it is reported like a syntax error.
    if (doc.is_table() && doc.contains("no_third_party_marks")) {
      config.no_third_party_marks = toml::find<bool>(doc, "no_third_party_marks");
    }
    return config;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

bool no_third_party_marks_from(std::optional<std::string_view> variable,
                               std::optional<std::string_view> ui_toml) {
  const bool by_variable = variable && variable_says_off(*variable);
  bool by_file = false;
  if (ui_toml) {
    auto config = read_ui_config(*ui_toml);
    if (auto* ok = std::get_if<UiConfig>(&config)) {
      by_file = ok->no_third_party_marks;
    } else {
      // A broken file only costs its own vote: the warning is logged and the variable still
      // counts.
      logging::event(logging::Level::warn, kTarget,
                     fmt::format("{} does not parse, third-party marks stay on: {}", "ui.toml",
                                 std::get<std::string>(config)));
    }
  }
  return by_variable || by_file;
}

bool no_third_party_marks_at(const std::optional<std::filesystem::path>& folder) {
  std::optional<std::string_view> variable;
  const char* env = std::getenv("OMBREL_NO_THIRD_PARTY_MARKS");
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (env != nullptr && is_utf8(env)) variable = env;

  std::optional<std::string> text;
  if (folder) {
    // A file that cannot be read or is not UTF-8 counts as absent, without a warning.
    if (auto read = read_file(*folder / "ui.toml"); read && is_utf8(*read)) text = std::move(*read);
  }
  // The view points into text, which lives until the call returns.
  return no_third_party_marks_from(variable, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

}  // namespace ombrel_config_common::marks
