/*
 * Asks the dialog for one program and hands its path, with the caller's id, label and arguments,
 * to the runner's settings. An answer other than a local file ends the command before the settings
 * are touched.
 */
#include "ardu_desktop/add_custom_type.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace ombrel_ardu_desktop {

boost::asio::awaitable<std::expected<bool, std::string>> ombrel_add_custom_type(
    FileDialog& dialog, ombrel_runner::ws::conn::SettingsPlace place, std::string id,
    std::optional<std::string> label, std::vector<std::string> args) {
  std::string title(kDialogTitle);
  auto answer = co_await dialog.pick_one_file(std::move(title));
  if (!answer) co_return std::unexpected(std::string("file dialog closed"));
  if (std::holds_alternative<Cancelled>(*answer)) co_return false;
  if (const auto* far = std::get_if<NotLocal>(&*answer))
    co_return std::unexpected(fmt::format("not a local file: {}", far->location));
  // The other two alternatives have returned above, so std::get cannot throw here.
  std::string program = ombrel_config_common::lossy_utf8(std::get<LocalFile>(*answer).path.native());

  auto refused = co_await ombrel_runner::ws::conn::add_custom_type(place, std::move(id), std::move(label),
                                                                  std::move(args), std::move(program));
  // The settings call returns the refusal's text, so a value here means failure.
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return true;
}

}  // namespace ombrel_ardu_desktop
