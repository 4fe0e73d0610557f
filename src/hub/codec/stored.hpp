// The codecs inside the hub's two kinds of stored documents. The stores own
// the files (paths, versions, atomic writes, what an unusable file means);
// this file owns only the texts.
//
// A workspace document, `users/<user>/<doc>.json`:
//
//   written   {"version":N,"workspace":"…"}: compact, both members in this
//             order, the document as a JSON string (the writer's escapes:
//             \" \\ \b \t \n \f \r, other controls as \u00 and lower-case
//             hex, everything else as its UTF-8 bytes), no final line break
//   read      one JSON value with only white space around it: an object
//             whose "version" (u64) and "workspace" (string) may come in
//             either order, other members skipped, either of the two given
//             twice or missing a failure; or the positional [N,"…"] of
//             exactly two elements
//
// The dial-in registry, `hub-registry.toml`: at the top level only "clients"
// counts (other keys are skipped; TOML itself refuses a key given twice). An
// absent "clients" is an empty list. Present, it must be a sequence: table
// sections headed [[clients]], or an array value `clients = [ … ]`; a
// table, string, number, boolean or date-time there fails ("expected a
// sequence"). Each row is a `ClientEntry`:
//
//   a table or inline table   "id" and "secret", both strings and both
//                             required, other keys skipped
//   an array                  ["id", "secret", …]: at least two elements,
//                             the first two strings, the rest ignored
//
// and a row of any other kind fails. One failed row fails the whole file.
// Failure texts are the JSON kit's standard forms; only the registry
// loader's own log line quotes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/codec/failures.hpp"

namespace ombrel_hub_engine::codec {

struct StoredWorkspace {
  std::uint64_t version = 0;
  std::string workspace;
  bool operator==(const StoredWorkspace&) const = default;
};

std::string write_stored_workspace(std::uint64_t version, std::string_view workspace);
Decoded<StoredWorkspace> read_stored_workspace(std::string_view text);

// One row of the registry's "clients".
struct ClientEntry {
  std::string id;
  std::string secret;
  bool operator==(const ClientEntry&) const = default;
};

// The rows of a whole registry file's text, in file order. A TOML syntax
// error fails with the first line of the TOML reader's text, which names the
// fault but quotes none of the file.
Decoded<std::vector<ClientEntry>> read_registry_file(std::string_view text);

}  // namespace ombrel_hub_engine::codec
