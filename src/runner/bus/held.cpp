/*
 * Turns held lines and retired addresses into JSON and back. Reading is driven by the field
 * tables, wrapped in record shapes, and the two map readers apply a reader to each value; writing
 * builds the objects by hand. A new field therefore has to be added both to its table and to the
 * matching to_value.
 */
#include "runner/bus/held.hpp"

#include <nlohmann/json.hpp>

#include "runner/json_helpers.hpp"

namespace ombrel_runner::bus::model {

namespace {

using json::field;
using json::Presence;

// Table order is also the order of the array form. The defaulted chain has to stay last, since an
// array can leave off only its end.
constexpr json::FieldDesc kLineFields[] = {
    field<&Line::id>("id"),
    field<&Line::text>("text"),
    field<&Line::chain>("chain", Presence::Defaulted),
};

constexpr json::FieldDesc kRetiredFields[] = {
    field<&Retired::id>("id"),
    field<&Retired::at>("at"),
};

}  // namespace

const json::RecordShape kLine{"struct", "Line", kLineFields};
const json::RecordShape kRetired{"struct", "Retired", kRetiredFields};

json::Status read_value(json::Source& src, Line& out) { return json::read_record(src, kLine, out); }
json::Status read_value(json::Source& src, Retired& out) { return json::read_record(src, kRetired, out); }

json::Status read_lines(json::Source& src, HeldLines& out) {
  return stored::read_map(src, out, [](json::Source& s, std::vector<Line>& list) { return json::read_value(s, list); });
}

json::Status read_retired(json::Source& src, RetiredMap& out) {
  return stored::read_map(src, out, stored::ReadValue{});
}

nlohmann::json to_value(const Line& line) {
  return nlohmann::json{{"id", line.id}, {"text", line.text}, {"chain", ombrel_proto::to_value(line.chain)}};
}

nlohmann::json to_value(const Retired& retired) { return nlohmann::json{{"id", retired.id}, {"at", retired.at}}; }

}  // namespace ombrel_runner::bus::model
