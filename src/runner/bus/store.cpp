/*
 * Keeps the registry as one JSON file. to_json() writes the text with the put_ functions and
 * write() stores it; load() goes through read_file_registry(), from_json() and from_value().
 * Provider items are stored apart under "from_providers" with their list index, and from_value()
 * merges them back before the typed read. Single items that do not read are logged and dropped,
 * while a file that fails as a whole is kept aside and replaced by an empty registry. file_value()
 * builds the same content as a tree, so a change of format has to be made in both.
 */
#include "runner/bus/store.hpp"

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "runner/keep_aside.hpp"
#include "runner/bus/model/expiry.hpp"

namespace ombrel_runner::bus::store {

namespace logging = ombrel_config_common::logging;

namespace {

using Json = nlohmann::json;
constexpr std::string_view kFromProviders = "from_providers";
// The order counts: file_value() treats the key at index 1 as the pending list, whose items hold
// the message under "q".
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
    // A list without provider items is left untouched and adds no address to `moved`.
    if (std::none_of(array.begin(), array.end(), [&](const Json& i) { return from_provider(i, pending); })) continue;
    Json::array_t kept;
    Json::array_t out;
    for (std::size_t pos = 0; pos < array.size(); ++pos) {
      if (from_provider(array[pos], pending)) {
        Json item = std::move(array[pos]);
        // The place is the index in the full list before anything was taken out. From [A, P, B, Q]
        // with P and Q sent by providers, [A, B] stays, and P and Q leave with 1 and 3.
        item["pos"] = pos;
        out.push_back(std::move(item));
      } else {
        kept.push_back(std::move(array[pos]));
      }
    }
    // When all items move out, the address stays with an empty array; put_lists() writes the same.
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
  // The library reads non-negative integers as unsigned, so negative numbers, fractions and texts
  // count as no place.
  if (pos == item.end() || !pos->is_number_unsigned()) return std::nullopt;
  return pos->get<std::uint64_t>();
}

void put_back(Json& top, std::string_view list_key, Json& moved_lists) {
  // Indexing creates a missing key as null, and the next line turns that, or any other value that
  // is no object, into an empty object.
  Json& lists = top[std::string(list_key)];
  if (!lists.is_object()) lists = Json::object();
  for (auto& [address, items] : moved_lists.items()) {
    if (!items.is_array()) continue;
    struct Placed {
      std::optional<std::uint64_t> pos;
      Json* item;
    };
    // Sorting goes over pointers into `items`, which must not grow or shrink while `order` is in
    // use.
    std::vector<Placed> order;
    for (auto& item : items) order.push_back({wanted_pos(item), &item});
    // Items without a valid place go after the others; equal places keep their order.
    std::stable_sort(order.begin(), order.end(), [](const Placed& a, const Placed& b) {
      if (a.pos && b.pos) return *a.pos < *b.pos;
      return a.pos.has_value() && !b.pos.has_value();
    });
    Json& target = lists[address];
    if (!target.is_array()) target = Json::array();
    auto& array = target.get_ref<Json::array_t&>();
    for (auto& placed : order) {
      // The place was saved in Placed beforehand; it belongs to the file format alone and is
      // removed before the item joins its list.
      if (placed.item->is_object()) placed.item->erase("pos");
      // Going up by place rebuilds the old order: [A, B] with P at 1 becomes [A, P, B], then Q at
      // 3 equals the size and gives [A, P, B, Q]. A place beyond the current size goes to the end.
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

// Keeps the items of `array` that read as T, logging the others; the values
// read go to `values` when it is given.
template <class T>
void keep_readable(Json& array, std::string_view whose, std::vector<T>* values) {
  auto& items = array.get_ref<Json::array_t&>();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    json::TreeSource src(items[i]);
    // A fresh value for each item, so a read that failed halfway leaves nothing behind for the
    // next one.
    T value{};
    using model::read_value;
    if (auto s = read_value(src, value); !s) {
      log_drop(whose, s.error());
      continue;
    }
    if (values) values->push_back(std::move(value));
    // Closes gaps in place: in [good, bad, good] the third item moves to index 1 and the array is
    // then cut to 2. Until something is dropped, nothing needs to move.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
}

// Checks the items under `key` (an object of arrays). True when the value has
// that shape throughout, so that `values` holds all of it.
template <class T>
bool drop_in_lists(Json& top, std::string_view key, std::map<std::string, std::vector<T>>* values) {
  auto lists = top.find(key);
  // A missing key gives false too, so the caller takes nothing from `values` and leaves the matter
  // to the full read.
  if (lists == top.end() || !lists->is_object()) return false;
  bool whole = true;
  for (auto& [address, items] : lists->items()) {
    if (!items.is_array()) {
      // An entry of the wrong shape stays in the tree and the other lists are still filtered; the
      // false result tells the caller that `values` is incomplete.
      whole = false;
      continue;
    }
    // Indexing the map creates the address even for an empty array, so empty lists are not lost.
    keep_readable<T>(items, address, values ? &(*values)[address] : nullptr);
  }
  return whole;
}

bool drop_in_asks(Json& top, std::vector<model::Ask>* values) {
  auto asks = top.find("asks");
  if (asks == top.end() || !asks->is_array()) return false;
  keep_readable<model::Ask>(*asks, "asks", values);
  return true;
}

// A text that is not JSON: the strict reader's error, with its place.
json::Error parse_failure(std::string_view text, const char* library_message) {
  // Reads the text a second time just to find the error. Should this reader accept what the
  // library rejected, the library's message is used instead.
  json::TextSource src(text);
  auto s = src.skip();
  if (s) s = src.finish();
  if (!s) return s.error();
  return json::custom(library_message);
}

// ---- the file's text, written straight in sorted-key order ----
//
// Gives byte for byte what dumping file_value() gives (the tests hold the two
// together): every object's keys in ascending byte order, maps in key order,
// provider items under "from_providers" with their "pos". Writing without the
// intermediate tree keeps a save to a fraction of its cost.

using json::Writer;

void put_chain(Writer& w, const ombrel_proto::Chain& c) {
  w.begin_object().u64("counted", c.counted).key("via").begin_array();
  for (const auto& party : c.via) w.string(party);
  w.end_array().end_object();
}

void put_sender(Writer& w, const ombrel_proto::Sender& s) {
  w.begin_object();
  // A host sender is written without an id. The kind is looked up by its enum value, so
  // kSenderKinds must keep the order of the enum.
  if (s.kind != ombrel_proto::Sender::Kind::Host) w.str("id", s.id);
  w.str("kind", ombrel_proto::kSenderKinds[static_cast<std::size_t>(s.kind)]).end_object();
}

// Keys have to be written in ascending order by hand, which is why the optional ones stand between
// the fixed ones. An empty chain, false flags, the level norm and a zero retry are left out. `pos`
// is given just for provider items.
void put_queued(Writer& w, const model::Queued& q, std::optional<std::size_t> pos = std::nullopt) {
  w.begin_object().u64("at", q.at);
  if (!q.chain.via.empty()) {
    w.key("chain");
    put_chain(w, q.chain);
  }
  if (q.coming_up) w.boolean("coming_up", true);
  w.key("from");
  put_sender(w, q.from);
  w.str("id", q.id);
  if (q.level != ombrel_proto::BusLevel::norm) w.str("level", q.level.name());
  if (pos) w.u64("pos", *pos);
  if (q.quiet) w.boolean("quiet", true);
  if (!q.retry.is_zero()) {
    w.key("retry")
        .begin_object()
        .u64("not_before", q.retry.not_before)
        .u64("refused", q.retry.refused)
        .u64("since", q.retry.since)
        .end_object();
  }
  w.str("text", q.text).end_object();
}

void put_pending(Writer& w, const model::Pending& p, std::optional<std::size_t> pos = std::nullopt) {
  w.begin_object().str("owner", p.owner);
  // For a pending item the place stands beside "owner", not inside "q": wanted_pos() looks for it
  // on the outer object, so put_queued() gets none below.
  if (pos) w.u64("pos", *pos);
  w.key("q");
  put_queued(w, p.q);
  w.u64("since", p.since).str("stage", ombrel_proto::wire_name(p.stage));
  if (p.whole) w.boolean("whole", true);
  w.end_object();
}

void put_what(Writer& w, const ombrel_proto::AskWhat& what) {
  using A = ombrel_proto::AskWhat;
  // "kind" is written by each branch separately, because its place in the key order differs: after
  // "chain" for a message, after "cwd" for a spawn, first for the end of a session.
  w.begin_object();
  if (const auto* m = std::get_if<A::Message>(&what.value)) {
    if (!m->chain.via.empty()) {
      w.key("chain");
      put_chain(w, m->chain);
    }
    w.str("kind", "message");
    if (m->level != ombrel_proto::BusLevel::norm) w.str("level", m->level.name());
    if (m->no_always_allow) w.boolean("no_always_allow", true);
    w.str("text", m->text).str("to", m->to);
  } else if (const auto* s = std::get_if<A::Spawn>(&what.value)) {
    w.str("cwd", s->cwd).str("kind", "spawn").str("session_type", s->session_type).str("why", s->why);
  } else {
    // Stands for the one alternative left; std::get throws if the variant holds something else, so
    // a new alternative needs a branch of its own.
    const auto& e = std::get<A::EndSession>(what.value);
    w.str("kind", "end_session").uuid("session", e.session).str("why", e.why);
  }
  w.end_object();
}

// The two checks stand on either side of "kind" to keep the order expires_at_ms, kind, reason.
void put_status(Writer& w, const model::BusMessageStatus& status) {
  w.begin_object();
  if (const auto* q = std::get_if<model::BusMessageStatus::Queued>(&status.value)) {
    w.opt_u64("expires_at_ms", q->expires_at_ms);
  }
  w.str("kind", status.name());
  if (const auto* f = std::get_if<model::BusMessageStatus::Failed>(&status.value)) w.str("reason", f->reason);
  w.end_object();
}

void put_message(Writer& w, const model::BusMessage& m) {
  w.begin_object()
      .u64("at_ms", m.at_ms)
      .str("from", m.from)
      .str("from_name", m.from_name)
      .str("msg_id", m.msg_id)
      .opt_str("re", m.re)
      .key("status");
  put_status(w, m.status);
  w.str("text", m.text).str("to", m.to).str("to_name", m.to_name).end_object();
}

void put_mailbox(Writer& w, const model::Mailbox& m) {
  w.begin_object()
      .opt_str("agent", m.agent)
      .str("durable", m.durable)
      .str("id", m.id)
      .str("kind", m.kind)
      .str("name", m.name)
      .u64_or_null("offline_since", m.offline_since)
      .key("retention");
  // Retention has two shapes in the file: the text "permanent", or an object such as {"hours":24}.
  if (m.retention.kind == ombrel_proto::Retention::Kind::Permanent) {
    w.string("permanent");
  } else {
    w.begin_object().u64("hours", m.retention.hours).end_object();
  }
  if (!m.turns.empty()) {
    w.key("turns").begin_array();
    for (const auto& t : m.turns) {
      w.begin_object().str("id", t.id).key("next");
      put_chain(w, t.next);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// The two overloads let the list templates below treat queued and pending items alike.
bool sent_by_provider(const model::Queued& q) { return q.from.kind == ombrel_proto::Sender::Kind::Provider; }
bool sent_by_provider(const model::Pending& p) { return sent_by_provider(p.q); }

// One list key of the registry ("queues" or "pending") without the provider items.
template <class T, class Put>
void put_lists(Writer& w, const std::map<std::string, std::vector<T>>& lists, Put put) {
  w.begin_object();
  for (const auto& [address, items] : lists) {
    w.key(address).begin_array();
    for (const auto& item : items)
      if (!sent_by_provider(item)) put(w, item, std::nullopt);
    w.end_array();
  }
  w.end_object();
}

// The provider items of one list key, with their places; false when none.
template <class T>
bool has_provider_items(const std::map<std::string, std::vector<T>>& lists) {
  for (const auto& [address, items] : lists)
    for (const auto& item : items)
      if (sent_by_provider(item)) return true;
  return false;
}

template <class T, class Put>
void put_provider_lists(Writer& w, const std::map<std::string, std::vector<T>>& lists, Put put) {
  w.begin_object();
  for (const auto& [address, items] : lists) {
    // Just the addresses with at least one provider item appear here, as in take_provider_items().
    if (std::none_of(items.begin(), items.end(), [](const T& i) { return sent_by_provider(i); })) continue;
    w.key(address).begin_array();
    // The index runs over all items, not just those of providers, since put_back() needs the place
    // in the full list.
    for (std::size_t pos = 0; pos < items.size(); ++pos)
      if (sent_by_provider(items[pos])) put(w, items[pos], pos);
    w.end_array();
  }
  w.end_object();
}

// The sections follow the key order: asks, from_providers, host, lines, mailboxes, names_v,
// pending, queues, retired. A new one has to be placed by its name, or the text no longer equals
// the dumped tree.
void put_registry(Writer& w, const model::Registry& r) {
  w.begin_object().key("asks").begin_array();
  for (const auto& a : r.asks) {
    w.begin_object().u64("at", a.at).str("from", a.from).str("id", a.id).key("what");
    put_what(w, a.what);
    w.end_object();
  }
  w.end_array();
  // Found out before writing, because a key already written cannot be taken back and
  // "from_providers" must be missing when there is nothing to put in it.
  const bool provider_queued = has_provider_items(r.queues);
  const bool provider_pending = has_provider_items(r.pending);
  if (provider_queued || provider_pending) {
    w.key("from_providers").begin_object();
    if (provider_pending) {
      w.key("pending");
      put_provider_lists(w, r.pending, put_pending);
    }
    if (provider_queued) {
      w.key("queues");
      put_provider_lists(w, r.queues, put_queued);
    }
    w.end_object();
  }
  w.key("host").begin_array();
  for (const auto& m : r.host) put_message(w, m);
  w.end_array();
  if (!r.lines.empty()) {
    w.key("lines").begin_object();
    for (const auto& [address, lines] : r.lines) {
      w.key(address).begin_array();
      for (const auto& l : lines) {
        w.begin_object().key("chain");
        put_chain(w, l.chain);
        w.str("id", l.id).str("text", l.text).end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.key("mailboxes").begin_array();
  for (const auto& m : r.mailboxes) put_mailbox(w, m);
  w.end_array().u64("names_v", r.names_v);
  // The test looks at the whole map, so the key appears even if all pending items went to
  // "from_providers". "queues" below is written even when empty.
  if (!r.pending.empty()) {
    w.key("pending");
    put_lists(w, r.pending, put_pending);
  }
  w.key("queues");
  put_lists(w, r.queues, put_queued);
  w.key("retired").begin_object();
  for (const auto& [key, entry] : r.retired)
    w.key(key).begin_object().u64("at", entry.at).str("id", entry.id).end_object();
  w.end_object().end_object();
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
    // The key is added to `moved` just when something was taken, so an empty `moved` means the
    // file needs no "from_providers".
    if (take_provider_items(*lists, k == 1, out)) moved[key] = std::move(out);
  }
  if (!moved.empty()) file[std::string(kFromProviders)] = std::move(moved);
  return file;
}

std::string to_json(const model::Registry& registry) {
  std::string out;
  // Room for 64 KiB up front spares small registries repeated growth; a longer text still grows as
  // needed.
  out.reserve(64 * 1024);
  json::Writer w(out);
  put_registry(w, registry);
  return out;
}

void merge_from_providers(Json& file) {
  if (!file.is_object()) return;
  auto found = file.find(kFromProviders);
  if (found == file.end()) return;
  // Moved out first, because erasing the key destroys the value `found` points to. If it is no
  // object, it is gone from the file all the same.
  Json moved = std::move(*found);
  file.erase(found);
  if (!moved.is_object()) return;
  for (auto key : kListKeys) {
    auto lists = moved.find(key);
    if (lists == moved.end() || !lists->is_object()) continue;
    put_back(file, key, *lists);
  }
}

// Does the filtering of from_value() without collecting values. It does not look under
// "from_providers", so provider items are checked here just after merge_from_providers() has run.
void drop_unreadable_items(Json& file) {
  if (!file.is_object()) return;
  drop_in_lists<model::Queued>(file, "queues", nullptr);
  drop_in_lists<model::Pending>(file, "pending", nullptr);
  drop_in_asks(file, nullptr);
}

json::Result<model::Registry> from_value(Json file) {
  // Merging has to come first: the checks below look at "queues" and "pending" alone, so provider
  // items must be back in them to be filtered and read.
  merge_from_providers(file);
  // The items that read are kept as read; a list whose shape is right
  // throughout then leaves the tree, so the full read does not read it again.
  model::Queues queues;
  model::PendingLists pending;
  std::vector<model::Ask> asks;
  bool have_queues = false, have_pending = false, have_asks = false;
  if (file.is_object()) {
    // The key is erased just when the collected values are complete. Otherwise it stays, and the
    // full read below judges the list.
    if ((have_queues = drop_in_lists<model::Queued>(file, "queues", &queues))) file.erase("queues");
    if ((have_pending = drop_in_lists<model::Pending>(file, "pending", &pending))) file.erase("pending");
    if ((have_asks = drop_in_asks(file, &asks))) file.erase("asks");
  }
  json::TreeSource src(file);
  model::Registry registry;
  if (auto s = model::read_value(src, registry); !s) return std::unexpected(s.error());
  // Set after the full read, which no longer sees these keys. The flags keep a list that was read
  // as empty apart from one that was not taken over.
  if (have_queues) registry.queues = std::move(queues);
  if (have_pending) registry.pending = std::move(pending);
  if (have_asks) registry.asks = std::move(asks);
  return registry;
}

json::Result<model::Registry> from_json(std::string_view text) {
  // The last argument turns exceptions off: a syntax error gives a discarded value, which the next
  // line checks.
  Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) return std::unexpected(parse_failure(text, "not JSON"));
  return from_value(std::move(file));
}

namespace {

// The registry the file holds; none when it is missing or unreadable (an
// unreadable one logged and kept aside).
std::optional<model::Registry> read_file_registry(const std::filesystem::path& path) {
  auto text = ombrel_config_common::read_file(path);
  // A missing file is the normal first start: it returns without a log line and without keeping
  // anything aside.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  std::string cannot;
  if (!text) {
    cannot = text.error().message();
  } else if (!ombrel_config_common::is_utf8(*text)) {
    cannot = "stream did not contain valid UTF-8";
  }
  // A failed read and text that is not UTF-8 are logged here, and the parser never gets such
  // bytes; a parse or shape failure is logged in the other branch.
  if (!cannot.empty()) {
    logging::event(logging::Level::warn, kLogTarget, "bus: cannot read, starting empty",
                   {{"path", path}, {"error", cannot}});
  } else {
    auto registry = from_json(*text);
    if (registry) return std::move(*registry);
    logging::event(logging::Level::warn, kLogTarget, "bus: corrupt, starting empty",
                   {{"path", path}, {"error", registry.error().to_string()}});
  }
  // Both kinds of failure arrive here after their log line, before the caller goes on with an
  // empty registry.
  stored::keep_aside(path, kLogTarget, "bus: the unreadable file is kept aside");
  return std::nullopt;
}

}  // namespace

model::Registry load(const std::filesystem::path& path) {
  auto registry = read_file_registry(path);
  return registry ? std::move(*registry) : model::new_registry();
}

// Unlike the overload above, which returns what was read as it is, this one passes it through
// model::loaded() with the limits and the time; a new registry gets the limits as well.
model::Registry load(const std::filesystem::path& path, const Limits& limits, std::uint64_t now_ms) {
  auto registry = read_file_registry(path);
  if (!registry) return model::new_registry(limits);
  return model::loaded(std::move(*registry), limits, now_ms);
}



std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, and creating a directory from an empty path would fail. A
  // directory that already exists is no error, and failures come back through `ec` instead of an
  // exception.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  return ombrel_config_common::paths::write_secure_atomic(path, bytes);
}

}  // namespace ombrel_runner::bus::store
