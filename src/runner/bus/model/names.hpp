// Names and lookups of the bus parties. Addresses never change and are
// compared as exact text; a name is only a label, compared through its slug,
// and no lookup here resolves a name to an address.
//
// slug: the text lower-cased the way Unicode's full case mapping does it (so
// U+0130 gives "i" and a combining dot), ASCII letters and digits kept, every
// run of anything else one "-" (never leading or trailing), at most 32
// characters. label: control characters become spaces, white space runs (the
// White_Space property) become one space, no space at the ends, at most 64
// characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

std::string slug(std::string_view text);
std::string label(std::string_view text);
// The name a mailbox gets from its session: the session's name, else
// "<kind> · <folder>", else "<kind> <first four hex digits of its key>".
std::string title_of(std::string_view name, std::string_view kind, std::string_view folder, std::string_view key);

// The address of a sender: its id, or "host" for the user.
std::string_view address_of(const Sender& sender);
// Whether the address is a provider's: "pv-" and the provider's name.
bool is_provider_address(std::string_view address);

Mailbox* by_id(Registry& r, std::string_view id);
const Mailbox* by_id(const Registry& r, std::string_view id);
Provider* provider_by_id(Registry& r, std::string_view id);
const Provider* provider_by_id(const Registry& r, std::string_view id);
// The text itself when a mailbox or provider has exactly that address.
std::optional<std::string> address(const Registry& r, std::string_view text);
// The mailbox's name, else the provider's, else the address.
std::string name_of(const Registry& r, std::string_view address);
// (address, name) of every mailbox, then every provider, whose name has the
// wanted name's slug; nothing for an empty slug.
std::vector<std::pair<std::string, std::string>> suggest(const Registry& r, std::string_view wanted);

}  // namespace ombrel_runner::bus::model
