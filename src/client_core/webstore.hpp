// The backup of the page's local storage, and the two scripts that carry it.
//
// The page keeps its settings in the web view's local storage, which belongs
// to the origin it is served from and may reach the disk late. The page
// saves its settings ("ombrel"-prefixed keys, with the generation key
// "ombrel-webstore-gen" raised on every save) through `webstore_save`; the
// backup lives in the small store (namespace "webstore", key
// "localstorage"). At each page load on the app's origin the restore script
// fetches the backup synchronously from "/__ombrel/webstore" and puts it back
// when the origin holds none of the page's keys or the backup's generation
// is higher. On the one start that still opens on the old asset origin, the
// move script tells the page where to go (`window.__OMBREL__.moveTo`).
//
// The app's origin is the scheme `ombrel` alone. An http(s) host named
// "ombrel.localhost" is not ours: any local server could answer for it into
// the window that holds the IPC bridge.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "microstore/store.hpp"

namespace ombrel_client_core::webstore {

// The largest backup stored, in bytes of its UTF-8 text.
inline constexpr std::size_t kMaxBackupBytes = 4'194'304;
inline constexpr std::string_view kNamespace = "webstore";
inline constexpr std::string_view kKey = "localstorage";
// Where the window goes once the page has moved.
inline constexpr std::string_view kAppAddress = "ombrel://localhost/";

class WebStore {
 public:
  // Opens (and creates) the namespace under the state root. On failure it
  // warns "webstore: cannot open the backup" and gives a WebStore without a
  // store, whose saves are refused.
  static WebStore open(const std::filesystem::path& state_root);
  // A WebStore without a store: the state root is not known.
  static WebStore without_store() { return WebStore(std::nullopt); }

  // Checks the text, then stores it exactly as given. Refusals, in this
  // order: "backup too large ({} bytes)", the JSON reader's text ("… at line
  // L column C"), "backup is not an object", "backup values must be
  // strings", "no backup store"; then the store's own failure text.
  std::expected<void, std::string> save(std::string_view json) const;

  // The stored backup text, when there is one.
  std::optional<std::string> backup() const;
  // What the app scheme answers for "/__ombrel/webstore": the backup, or
  // "{}" when there is none or no store.
  std::string served_body() const;
  bool has_store() const { return store_.has_value(); }

 private:
  explicit WebStore(std::optional<ombrel_microstore::Store> store) : store_(std::move(store)) {}
  std::optional<ombrel_microstore::Store> store_;
};

// The IPC command `webstore_save` (argument `json`): null or the refusal.
std::expected<void, std::string> webstore_save(const WebStore& store, std::string_view json);

// The fixed restore script (synchronous; never fails the page).
std::string_view restore_script();

// The move script with `target` written as a JSON string literal in its
// slot, the argument of its outermost call.
std::string move_script(std::string_view target);

// True for an address whose scheme is `ombrel` (any host, any case of the
// scheme's letters); false for everything else.
bool is_app_origin(std::string_view address);

// The window's first address and its initialization script at start:
//   a backup exists      → the app address; start script + restore script
//   the store, no backup → the old origin's index; start, move to the app
//                          address and restore, joined by newlines
//   no store             → the old origin's index; the start script alone
struct FirstLoad {
  std::string address;
  std::string script;
};
FirstLoad first_load(const WebStore& store, std::string_view start_script,
                     std::string_view old_origin_index);

}  // namespace ombrel_client_core::webstore
