// The page's start script: the text the web view runs at the start of every
// page load in the main window, before any of the page's own scripts. It
// defines `window.__OMBREL__` (edition, transport, optional WebSocket base and
// instance number, and the features the host switches on) and gives the
// window its title once the document has been parsed.
//
// Every text put into a script goes through `json_string_literal`, so no
// value can end a string early or add code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_client_core {

// A JSON string literal: in double quotes; the quotation mark and the reverse
// solidus escaped; \b \t \n \f \r as their short escapes; other control
// characters below U+0020 as \u00xx (lower-case hex); everything else, slash
// and non-ASCII included, unchanged.
std::string json_string_literal(std::string_view text);

// One line without blanks outside its strings, for example
//   window.__OMBREL__={edition:"ardu",transport:"ipc"};window.addEventListener(
//   "DOMContentLoaded",function(){document.title="Ombrel Vask";});
// (one line in fact). `features` appears only when the marks of other
// makers' programs are switched off (the environment, or ui.toml in the
// state root when there is one). Reads, never writes; cannot fail.
std::string ombrel_init_script(std::string_view edition, std::string_view title,
                               std::string_view transport, std::optional<std::string_view> ws_base,
                               std::optional<std::uint32_t> instance);

}  // namespace ombrel_client_core
