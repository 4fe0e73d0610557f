// Handing a message to a provider. A program provider is started for the
// message and reads it on standard input as one line of compact JSON:
//
//   {"v":1,"msg_id":…,"at_ms":…,"from":{"id":…,"name":…,"kind":…},"text":…,"re":…}
//
// and a line feed; "re" only when the message answers one. Its exit decides:
// a clean exit with status 0 is handed, anything else a reason built from the
// first non-blank line of its standard error. A connected provider gets a
// `mail` line on its connection and answers with `mailDone`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runner/bus/providers.hpp"

namespace ombrel_runner::bus::provider {

inline constexpr std::string_view kNotConfigured = "the provider is not configured any more";
inline constexpr std::string_view kNotConnected = "the provider is not connected";
inline constexpr std::string_view kRefusedIt = "the provider refused the message";
inline constexpr std::string_view kNotInTime = "the provider did not take the message in time";
inline constexpr std::size_t kReasonChars = 200;

// The sender as a provider sees it.
struct From {
  std::string id;
  std::string name;
  std::string kind;  // "host", "provider", or the mailbox's kind
};

// The hand-off line, its line feed included.
std::string handoff_line(std::string_view msg_id, std::uint64_t at_ms, const From& from, std::string_view text,
                         const std::optional<std::string>& re);

// "{name}: exit {code}: {line}", or without the line when standard error
// has no non-blank line; "no exit code" when a signal ended the program.
std::string reason(std::string_view name, std::optional<int> exit_code, std::string_view err);

// Runs the program with the line on its standard input, within its time
// limit; none when handed, else the reason.
boost::asio::awaitable<std::optional<std::string>> run(ProviderProgram def, std::string line);

}  // namespace ombrel_runner::bus::provider
