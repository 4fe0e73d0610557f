/*
 * Turns the queue items of the bus file to and from JSON. Reading goes by the field tables:
 * read_record takes a shape and fills the record, and the read_value overloads let a Pending read
 * its Queued and a Queued its Retry. Writing is done by hand in to_value, whose omissions pair
 * with the fields marked Defaulted, so the two sides must change together.
 */
#include "runner/bus/queued.hpp"

#include <nlohmann/json.hpp>

#include "runner/json_helpers.hpp"

namespace ombrel_runner::bus::model {

namespace {

using json::field;
using json::Presence;

constexpr json::FieldDesc kRetryFields[] = {
    field<&Retry::refused>("refused"),
    field<&Retry::not_before>("not_before"),
    field<&Retry::since>("since", Presence::Defaulted),
};

// The order here is also the order of the array form, so a field put in the middle would shift
// every value after it in stored arrays. A field added later goes at the end with
// Presence::Defaulted, or items stored without it no longer read.
constexpr json::FieldDesc kQueuedFields[] = {
    field<&Queued::id>("id"),
    field<&Queued::from>("from"),
    field<&Queued::text>("text"),
    field<&Queued::at>("at"),
    field<&Queued::chain>("chain", Presence::Defaulted),
    field<&Queued::quiet>("quiet", Presence::Defaulted),
    field<&Queued::retry>("retry", Presence::Defaulted),
    field<&Queued::level, &read_level>("level", Presence::Defaulted),
    field<&Queued::coming_up>("coming_up", Presence::Defaulted),
};

constexpr json::FieldDesc kPendingFields[] = {
    field<&Pending::q>("q"),
    field<&Pending::stage>("stage"),
    field<&Pending::since>("since"),
    field<&Pending::owner>("owner"),
    field<&Pending::whole>("whole", Presence::Defaulted),
};

}  // namespace

const json::RecordShape kRetry{"struct", "Retry", kRetryFields};
const json::RecordShape kQueued{"struct", "Queued", kQueuedFields};
const json::RecordShape kPending{"struct", "Pending", kPendingFields};

json::Status read_level(json::Source& src, BusLevel& out) {
  auto text = src.read_string("a string");
  if (!text) return std::unexpected(text.error());
  out = BusLevel::lenient(*text);
  return {};
}

json::Status read_value(json::Source& src, Retry& out) { return json::read_record(src, kRetry, out); }
json::Status read_value(json::Source& src, Queued& out) { return json::read_record(src, kQueued, out); }
json::Status read_value(json::Source& src, Pending& out) { return json::read_record(src, kPending, out); }

namespace {
template <class T>
json::Status read_lists(json::Source& src, std::map<std::string, std::vector<T>>& out) {
  return stored::read_map(src, out, [](json::Source& s, std::vector<T>& list) { return json::read_value(s, list); });
}
}  // namespace

json::Status read_queues(json::Source& src, Queues& out) { return read_lists(src, out); }
json::Status read_pending(json::Source& src, PendingLists& out) { return read_lists(src, out); }

nlohmann::json to_value(const Retry& r) {
  // All three are written even when 0, since reading requires refused and not_before.
  return nlohmann::json{{"refused", r.refused}, {"not_before", r.not_before}, {"since", r.since}};
}

nlohmann::json to_value(const Queued& q) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = q.id;
  v["from"] = ombrel_proto::to_value(q.from);
  v["text"] = q.text;
  v["at"] = q.at;
  if (!q.chain.via.empty()) v["chain"] = ombrel_proto::to_value(q.chain);
  if (q.quiet) v["quiet"] = true;
  // A Retry with refused 0, not_before 0 and since 5 is not zero, so it is written, its two zeros
  // included.
  if (!q.retry.is_zero()) v["retry"] = to_value(q.retry);
  if (q.level != BusLevel::norm) v["level"] = std::string(q.level.name());
  if (q.coming_up) v["coming_up"] = true;
  return v;
}

nlohmann::json to_value(const Pending& p) {
  nlohmann::json v = nlohmann::json::object();
  // The message goes through the Queued overload, so its own optional keys are left out here too.
  v["q"] = to_value(p.q);
  v["stage"] = ombrel_proto::to_value(p.stage);
  v["since"] = p.since;
  v["owner"] = p.owner;
  if (p.whole) v["whole"] = true;
  return v;
}

}  // namespace ombrel_runner::bus::model
