/*
 * Stores the bus registry as JSON and reads it back. On the way out, items sent by providers are
 * taken from the queue and pending lists and put under a separate key, each with its old position.
 * On the way in, they are merged back first, then single unreadable items are dropped, and only
 * then is the whole registry read. `load` always yields a registry, falling back to a new one,
 * while `write` only stores bytes that the caller has made, for instance with `to_json`.
 */
#include "records/bus/store.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "records/keep_aside.hpp"

namespace ombrel_runner::bus::store {

namespace logging = ombrel_config_common::logging;

namespace {

using Json = nlohmann::json;
constexpr std::string_view kFromProviders = "from_providers";
// The order matters: `file_value` takes index 1 to be the list whose items wrap the queued message
// in "q".
constexpr std::string_view kListKeys[] = {"queues", "pending"};

// Whether a stored item was sent by a provider: its "from" (inside "q" for
// a pending item) has the kind "provider".
bool from_provider(const Json& item, bool pending) {
  const Json* queued = &item;
  if (pending) {
    if (!item.is_object()) return false;
    auto q = item.find("q");
    if (q == item.end()) return false;
    queued = &*q;
  }
  if (!queued->is_object()) return false;
  auto from = queued->find("from");
  if (from == queued->end() || !from->is_object()) return false;
  auto kind = from->find("kind");
  return kind != from->end() && kind->is_string() && kind->get_ref<const std::string&>() == "provider";
}

// Moves the provider items of one list key out to `moved`.
bool take_provider_items(Json& lists, bool pending, Json& moved) {
  bool any = false;
  for (auto& [address, items] : lists.items()) {
    if (!items.is_array()) continue;
    auto& array = items.get_ref<Json::array_t&>();
    // A list without provider items is left untouched and gets no entry in `moved`.
    if (std::none_of(array.begin(), array.end(), [&](const Json& i) { return from_provider(i, pending); })) continue;
    Json::array_t kept;
    Json::array_t out;
    for (std::size_t pos = 0; pos < array.size(); ++pos) {
      if (from_provider(array[pos], pending)) {
        Json item = std::move(array[pos]);
        // The place is counted in the full list, provider items included. From [A, P1, B, P2] the
        // kept list is [A, B], and P1 and P2 leave with 1 and 3. The item is known to be an
        // object, since `from_provider` has checked it.
        item["pos"] = pos;
        out.push_back(std::move(item));
      } else {
        kept.push_back(std::move(array[pos]));
      }
    }
    // If all items were moved, the address stays with an empty list.
    array = std::move(kept);
    moved[address] = std::move(out);
    any = true;
  }
  return any;
}

// The place an item asks for: its "pos" when that is a non-negative integer.
std::optional<std::uint64_t> wanted_pos(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto pos = item.find("pos");
  // A negative number, a fraction or a text counts as no place at all.
  if (pos == item.end() || !pos->is_number_unsigned()) return std::nullopt;
  return pos->get<std::uint64_t>();
}

// Undoes `take_provider_items` for one list key. A missing or wrongly typed list is replaced by an
// empty one, so the moved items always have somewhere to go.
void put_back(Json& top, std::string_view list_key, Json& moved_lists) {
  Json& lists = top[std::string(list_key)];
  if (!lists.is_object()) lists = Json::object();
  for (auto& [address, items] : moved_lists.items()) {
    if (!items.is_array()) continue;
    struct Placed {
      std::optional<std::uint64_t> pos;
      Json* item;
    };
    std::vector<Placed> order;
    for (auto& item : items) order.push_back({wanted_pos(item), &item});
    // Items without a valid place go after the others; equal places keep their order.
    std::stable_sort(order.begin(), order.end(), [](const Placed& a, const Placed& b) {
      // Lower places must go in first, because each place counts the provider items before it. For
      // [P1, P2, A], putting P2 at 1 and then P1 at 0 would give [P1, A, P2].
      if (a.pos && b.pos) return *a.pos < *b.pos;
      return a.pos.has_value() && !b.pos.has_value();
    });
    Json& target = lists[address];
    if (!target.is_array()) target = Json::array();
    auto& array = target.get_ref<Json::array_t&>();
    for (auto& placed : order) {
      // "pos" exists only in the stored form, so it is removed before the item rejoins its list.
      if (placed.item->is_object()) placed.item->erase("pos");
      // A place equal to the size is still valid and means the end. A larger one, such as 5 in a
      // list of two, is appended.
      if (placed.pos && *placed.pos <= array.size()) {
        array.insert(array.begin() + static_cast<std::ptrdiff_t>(*placed.pos), std::move(*placed.item));
      } else {
        array.push_back(std::move(*placed.item));
      }
    }
  }
}

void log_drop(std::string_view whose, const json::Error& error) {
  logging::event(logging::Level::warn, kLogTarget, "bus: an item that does not read, dropped",
                 {{"whose", whose}, {"error", error.to_string()}});
}

// Keeps the items of `array` that read as T, logging the others.
template <class T>
void keep_readable(Json& array, std::string_view whose) {
  auto& items = array.get_ref<Json::array_t&>();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    json::TreeSource src(items[i]);
    // The value is read only as a test and then thrown away; what stays in the list is the JSON
    // item itself.
    T value{};
    using model::read_value;
    if (auto s = read_value(src, value); !s) {
      log_drop(whose, s.error());
      continue;
    }
    // Closes the gaps in place: in [a, bad, c], c moves from 2 to 1 and the list is then cut to
    // two. The check avoids moving an item onto itself while nothing has been dropped yet.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
}

template <class T>
void drop_in_lists(Json& top, std::string_view key) {
  auto lists = top.find(key);
  if (lists == top.end() || !lists->is_object()) return;
  for (auto& [address, items] : lists->items()) {
    if (items.is_array()) keep_readable<T>(items, address);
  }
}

// A text that is not JSON: the strict reader's error, with its place.
json::Error parse_failure(std::string_view text, const char* library_message) {
  json::TextSource src(text);
  auto s = src.skip();
  if (s) s = src.finish();
  if (!s) return s.error();
  // Used when the strict reader finds no fault in a text the library refused.
  return json::custom(library_message);
}

}  // namespace

Json file_value(const model::Registry& registry) {
  Json file = model::to_value(registry);
  Json moved = Json::object();
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string key(kListKeys[k]);
    auto lists = file.find(key);
    if (lists == file.end()) continue;
    Json out = Json::object();
    if (take_provider_items(*lists, k == 1, out)) moved[key] = std::move(out);
  }
  if (!moved.empty()) file[std::string(kFromProviders)] = std::move(moved);
  return file;
}

// Bytes that are not valid UTF-8 are written as the replacement character; with the library's
// default handling, `dump` would throw on them.
std::string to_json(const model::Registry& registry) {
  return file_value(registry).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void merge_from_providers(Json& file) {
  if (!file.is_object()) return;
  auto found = file.find(kFromProviders);
  if (found == file.end()) return;
  // The value is moved out before the key is erased, as erasing destroys it. The key goes even
  // when its value is not an object.
  Json moved = std::move(*found);
  file.erase(found);
  if (!moved.is_object()) return;
  for (auto key : kListKeys) {
    auto lists = moved.find(key);
    if (lists == moved.end() || !lists->is_object()) continue;
    put_back(file, key, *lists);
  }
}

// Only items of these three lists can be dropped singly. A fault elsewhere in the file makes the
// read of the registry fail as a whole.
void drop_unreadable_items(Json& file) {
  if (!file.is_object()) return;
  drop_in_lists<model::Queued>(file, "queues");
  drop_in_lists<model::Pending>(file, "pending");
  auto asks = file.find("asks");
  if (asks != file.end() && asks->is_array()) keep_readable<model::Ask>(*asks, "asks");
}

json::Result<model::Registry> from_value(Json file) {
  // Merging has to come before dropping: the stored places count unreadable items too, and the
  // merged provider items need the same check as the rest.
  merge_from_providers(file);
  drop_unreadable_items(file);
  json::TreeSource src(file);
  model::Registry registry;
  if (auto s = model::read_value(src, registry); !s) return std::unexpected(s.error());
  return registry;
}

json::Result<model::Registry> from_json(std::string_view text) {
  // With exceptions turned off, a bad text gives a discarded value, which is turned into an error
  // below.
  Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) return std::unexpected(parse_failure(text, "not JSON"));
  return from_value(std::move(file));
}

model::Registry load(const std::filesystem::path& path) {
  auto text = ombrel_config_common::read_file(path);
  // A file that does not exist is the normal first start: no warning, and nothing to keep aside.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return model::new_registry();
  std::string cannot;
  if (!text) {
    cannot = text.error().message();
  } else if (!ombrel_config_common::is_utf8(*text)) {
    cannot = "stream did not contain valid UTF-8";
  }
  if (!cannot.empty()) {
    logging::event(logging::Level::warn, kLogTarget, "bus: cannot read, starting empty",
                   {{"path", path}, {"error", cannot}});
  } else {
    auto registry = from_json(*text);
    if (registry) return std::move(*registry);
    logging::event(logging::Level::warn, kLogTarget, "bus: corrupt, starting empty",
                   {{"path", path}, {"error", registry.error().to_string()}});
  }
  // Both failures above end here, a file that could not be read and one whose content did not
  // parse. The caller gets a new registry and no error, so the log is where the failure shows.
  stored::keep_aside(path, kLogTarget, "bus: the unreadable file is kept aside");
  return model::new_registry();
}

std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent to create. Directories that already exist are not an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  return ombrel_config_common::paths::write_secure_atomic(path, bytes);
}

}  // namespace ombrel_runner::bus::store
