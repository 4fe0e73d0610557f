// Every expectation text the readers name, row by row: the client requests
// by op, the tagged enumerations, the records with their count texts, and
// the generic readers. Each row makes its reader fail and compares the whole
// message.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "proto/bus_items.hpp"
#include "proto/request.hpp"
#include "proto/resize.hpp"
#include "runner/bus/connected.hpp"
#include "runner/bus/registry.hpp"
#include "runner/launch/agent_consent.hpp"
#include "runner/json_helpers.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/launch/bus_rules.hpp"
#include "runner/launch/overlays.hpp"

namespace {

namespace json = ombrel_proto::json;
using Reader = std::function<json::Status(json::Source&)>;

// Reads `text` through a parsed tree with the reader; the error's message.
std::string failure(const Reader& read, std::string_view text) {
  // The text must be valid JSON: parse throws on anything else, so a mistyped row ends the test
  // with an exception instead of a wrong message. The tree is a named local so that it stays alive
  // while the source built on it is read.
  const auto tree = nlohmann::json::parse(text);
  json::TreeSource src(tree);
  auto s = read(src);
  // A reader that succeeds yields the literal "read", so a table row can also demand success by
  // naming that word as its message. The value read is dropped; only success or the error text is
  // compared.
  return s ? "read" : s.error().message;
}

// Adapts a plain reading function to Reader. T is deduced from the function's second parameter, so
// callers pass just the address. The lambda keeps its own copy of the pointer, and every call
// fills a fresh value-initialised T, so nothing carries over from one row's input to the next.
template <class T>
Reader reader_of(json::Status (*read)(json::Source&, T&)) {
  return [read](json::Source& src) {
    T value{};
    return read(src, value);
  };
}

// T appears in no parameter, so the caller has to name it. This is the adapter for types read
// through an overload of read_value; reader_of serves readers that have a name of their own.
template <class T>
Reader value_reader() {
  return [](json::Source& src) {
    T value{};
    using json::read_value;
    // The call is unqualified on purpose. The using declaration offers the overloads in json,
    // which types such as bool and std::string need, while argument-dependent lookup still adds
    // those declared in T's own namespace. Qualifying the call would lose the latter.
    return read_value(src, value);
  };
}

// The messages use the singular for one: elements(1) gives "1 element", elements(5) gives "5
// elements".
std::string elements(std::size_t n) { return n == 1 ? "1 element" : std::to_string(n) + " elements"; }

TEST(ExpectationAudit, ClientRequestsByOp) {
  // The op is the tag as sent, the variant is the name the message prints, and the count is the
  // number in the message's closing words.
  struct Row {
    std::string_view op, variant;
    std::size_t count;
  };
  const Row rows[] = {
      {"list", "List", 1},
      {"list_session_types", "ListSessionTypes", 1},
      {"list_recent", "ListRecent", 2},
      {"list_dirs", "ListDirs", 1},
      {"spawn", "Spawn", 4},
      {"spawn_with_params", "SpawnWithParams", 5},
      {"resume", "Resume", 5},
      {"fork", "Fork", 5},
      {"grab", "Grab", 5},
      {"check_dirs", "CheckDirs", 2},
      {"browse_dir", "BrowseDir", 2},
      {"make_dir", "MakeDir", 3},
      {"kill", "Kill", 2},
      {"resume_session", "ResumeSession", 2},
      {"restart", "Restart", 2},
      {"put_off_restart", "PutOffRestart", 2},
      {"mute", "Mute", 3},
      {"rename_session", "RenameSession", 3},
      {"set_compact_at", "SetCompactAt", 3},
      {"bus_list", "BusList", 1},
      {"bus_cancel", "BusCancel", 2},
      {"bus_remove", "BusRemove", 2},
      {"bus_ask_decide", "BusAskDecide", 3},
      {"bus_system", "BusSystem", 4},
      {"bus_rule_set", "BusRuleSet", 3},
      {"bus_rule_remove", "BusRuleRemove", 3},
      {"bus_gates_set", "BusGatesSet", 3},
      {"bus_mail_set", "BusMailSet", 3},
      {"set_session_mail", "SetSessionMail", 3},
      {"bus_provider_add", "BusProviderAdd", 4},
      {"bus_provider_renew", "BusProviderRenew", 2},
      {"bus_provider_remove", "BusProviderRemove", 2},
      {"attach", "Attach", 9},
      {"detach", "Detach", 3},
      {"claim_size", "ClaimSize", 3},
      {"seen", "Seen", 2},
      {"redraw", "Redraw", 2},
      {"open_picture_source", "OpenPictureSource", 3},
      {"list_restorable", "ListRestorable", 1},
      {"restore_sessions", "RestoreSessions", 2},
      {"restore_session", "RestoreSession", 3},
      {"upload_begin", "UploadBegin", 4},
      {"upload_end", "UploadEnd", 2},
      {"get_runner_settings", "GetRunnerSettings", 1},
      {"browse_system", "BrowseSystem", 3},
      {"set_browse_roots", "SetBrowseRoots", 4},
      {"upsert_session_type", "UpsertSessionType", 3},
      {"remove_session_type", "RemoveSessionType", 3},
      {"set_session_type_enabled", "SetSessionTypeEnabled", 4},
      {"set_plugin_enabled", "SetPluginEnabled", 5},
      {"set_agent_connected", "SetAgentConnected", 8},
      {"add_program_type", "AddProgramType", 7},
  };
  // Ties the table to the protocol: a request kind added without a row stops the test here, before
  // any row runs. Only the totals are compared, so give each op exactly one row.
  ASSERT_EQ(std::size(rows), ombrel_proto::kRequestKinds);
  for (const auto& row : rows) {
    // Sends an array holding the tag alone, such as ["attach"]. The tag is enough to pick the
    // variant, and the read then fails at its first field. The tag is not counted in the reported
    // length, hence "invalid length 0 ... Request::Attach with 9 elements".
    auto r = ombrel_proto::decode_request("[\"" + std::string(row.op) + "\"]");
    // A hard assertion, because the next check reads r.error(), which has meaning only when
    // decoding failed.
    ASSERT_FALSE(r) << row.op;
    EXPECT_EQ(r.error().message, "invalid length 0, expected struct variant Request::" + std::string(row.variant) +
                                     " with " + elements(row.count));
  }
  // With no tag to read, the message can name only the enum as a whole, not one of its variants.
  EXPECT_EQ(ombrel_proto::decode_request("5").error().message,
            "invalid type: integer `5`, expected internally tagged enum Request");
  EXPECT_EQ(ombrel_proto::decode_request("{\"id\":1}").error().message, "missing field `op`");
  EXPECT_EQ(ombrel_proto::decode_resize("5").error().message, "invalid type: integer `5`, expected struct Resize");
  // The single id is accepted as the first element, so the failure comes at the second and the
  // length reported is 1, the number of elements the array had.
  EXPECT_EQ(ombrel_proto::decode_resize("[\"0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f\"]").error().message,
            "invalid length 1, expected struct Resize with 5 elements");
}

TEST(ExpectationAudit, TaggedEnumerations) {
  // These readers are named locals because the rows below hold pointers to them, which lets
  // several rows share one reader. They have to stay in scope until the loop has finished.
  const Reader ask_what = value_reader<ombrel_proto::AskWhat>();
  const Reader status = reader_of(&ombrel_runner::bus::model::read_bus_message_status);
  const Reader origin = value_reader<ombrel_runner::runner_settings::BusRuleOrigin>();
  const Reader sender = value_reader<ombrel_proto::Sender>();
  struct Row {
    const Reader* read;
    std::string text, message;
  };
  // An internally tagged enum reports a missing field under the variant its tag picked. Sender is
  // adjacently tagged, tag first and content second: an empty array lacks even the tag, so the
  // enum itself is named, while ["host",{}] has a good tag but brings a map to a variant that
  // takes no content.
  const Row rows[] = {
      {&ask_what, "5", "invalid type: integer `5`, expected internally tagged enum AskWhat"},
      {&ask_what, R"(["spawn"])", "invalid length 0, expected struct variant AskWhat::Spawn with 3 elements"},
      {&ask_what, R"(["message"])", "invalid length 0, expected struct variant AskWhat::Message with 5 elements"},
      {&ask_what, R"(["end_session"])",
       "invalid length 0, expected struct variant AskWhat::EndSession with 2 elements"},
      {&status, "5", "invalid type: integer `5`, expected internally tagged enum BusMessageStatus"},
      {&status, R"(["failed"])", "invalid length 0, expected struct variant BusMessageStatus::Failed with 1 element"},
      {&status, R"(["queued"])", "read"},  // no count text: its one field may be left off
      {&origin, "5", "invalid type: integer `5`, expected internally tagged enum BusRuleOrigin"},
      {&origin, R"(["answered"])", "invalid length 0, expected struct variant BusRuleOrigin::Answered with 1 element"},
      {&sender, "5", "invalid type: integer `5`, expected adjacently tagged enum Sender"},
      {&sender, "[]", "invalid length 0, expected adjacently tagged enum Sender"},
      {&sender, R"(["host",{}])", "invalid type: map, expected unit variant Sender::Host"},
  };
  for (const auto& row : rows) EXPECT_EQ(failure(*row.read, row.text), row.message) << row.text;
}

TEST(ExpectationAudit, RecordsAndTheirCountTexts) {
  namespace model = ombrel_runner::bus::model;
  namespace settings = ombrel_runner::runner_settings;
  struct Row {
    std::string_view name;
    Reader read;
    std::size_t count;  // 0: no count text
  };
  // The name is the one printed in the message, without its namespace, which is why two different
  // types both appear as "File".
  const Row rows[] = {
      {"BusMessage", reader_of(&model::read_bus_message), 9},
      {"BusRule", value_reader<settings::BusRule>(), 8},
      {"BusGates", value_reader<settings::BusGates>(), 6},
      {"BusRules", value_reader<settings::BusRules>(), 0},
      {"BusRuleInput", value_reader<ombrel_proto::BusRuleInput>(), 5},
      {"BusGatesInput", value_reader<ombrel_proto::BusGatesInput>(), 6},
      {"SessionTypeInput", value_reader<ombrel_proto::SessionTypeInput>(), 6},
      {"AgentConsent", value_reader<ombrel_runner::consent::AgentConsent>(), 0},
      {"Registry", value_reader<model::Registry>(), 8},
      {"Mailbox", value_reader<model::Mailbox>(), 8},
      {"Turn", value_reader<model::Turn>(), 2},
      {"Queued", value_reader<model::Queued>(), 9},
      {"Pending", value_reader<model::Pending>(), 5},
      {"Retry", value_reader<model::Retry>(), 3},
      {"Ask", value_reader<model::Ask>(), 4},
      {"Line", value_reader<model::Line>(), 3},
      {"Retired", value_reader<model::Retired>(), 2},
      {"Chain", value_reader<ombrel_proto::Chain>(), 0},
      {"SessionTypeOverlay", value_reader<settings::SessionTypeOverlay>(), 6},
      {"PluginSwitch", value_reader<settings::PluginSwitch>(), 1},
      {"PersistedSession", value_reader<ombrel_runner::restore::PersistedSession>(), 14},
      {"LaunchRecord", value_reader<ombrel_runner::restore::LaunchRecord>(), 0},
      {"File", value_reader<ombrel_runner::restore::File>(), 0},
      {"File", value_reader<ombrel_runner::bus::connected::File>(), 0},
      {"Def", value_reader<ombrel_runner::bus::connected::Def>(), 4},
  };
  for (const auto& row : rows) {
    // A number is neither an array nor an object, so the record is refused before any of its
    // fields matter, and this text carries no count even for records that have one.
    EXPECT_EQ(failure(row.read, "5"), "invalid type: integer `5`, expected struct " + std::string(row.name));
    // Every record's first field is required where it has a count text; the
    // records without one read from an empty array.
    EXPECT_EQ(failure(row.read, "[]"), row.count == 0 ? "read"
                                                      : "invalid length 0, expected struct " + std::string(row.name) +
                                                            " with " + elements(row.count))
        << row.name;
  }
}

TEST(ExpectationAudit, GenericReaders) {
  struct Row {
    Reader read;
    std::string text, message;
  };
  using Map = std::map<std::string, bool>;
  // The integer rows sit just outside their ranges: u8 ends at 255, so 256 fails, and i64 ends at
  // 9223372036854775807, so one more fails. A whole number out of range is an "invalid value", but
  // 0.5 is an "invalid type". Retired takes 2 elements, so a third is reported with the full
  // length, 3. The Pending row fills in its other fields so that the empty "stage", which needs
  // exactly one key, is what fails.
  const Row rows[] = {
      {value_reader<bool>(), "1", "invalid type: integer `1`, expected a boolean"},
      {value_reader<std::string>(), "1", "invalid type: integer `1`, expected a string"},
      {value_reader<std::vector<std::string>>(), "1", "invalid type: integer `1`, expected a sequence"},
      {[](json::Source& s) {
         // read_map takes a third argument, the reader for the map's values, so neither adapter
         // above fits and the row brings its own lambda.
         Map m;
         return ombrel_runner::stored::read_map(s, m, ombrel_runner::stored::ReadValue{});
       },
       "1", "invalid type: integer `1`, expected a map"},
      {value_reader<ombrel_proto::Action>(), R"({"ask":1})", "invalid type: integer `1`, expected unit"},
      {value_reader<std::pair<std::string, std::string>>(), "1",
       "invalid type: integer `1`, expected a tuple of size 2"},
      {value_reader<std::uint8_t>(), "256", "invalid value: integer `256`, expected u8"},
      {value_reader<std::uint16_t>(), "65536", "invalid value: integer `65536`, expected u16"},
      {value_reader<std::uint32_t>(), "-1", "invalid value: integer `-1`, expected u32"},
      {value_reader<std::uint64_t>(), "-1", "invalid value: integer `-1`, expected u64"},
      {value_reader<std::uint64_t>(), "0.5", "invalid type: floating point `0.5`, expected u64"},
      {value_reader<std::int64_t>(), "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {value_reader<ombrel_runner::bus::model::Retired>(), R"(["mb-a",1,2])",
       "invalid length 3, expected fewer elements in array"},
      {value_reader<ombrel_runner::bus::model::Pending>(),
       R"({"q":{"id":"m","from":{"kind":"host"},"text":"t","at":1},"stage":{},"since":1,"owner":"o"})",
       "invalid value: map, expected map with a single key"},
      {value_reader<ombrel_proto::Retention>(), "5", "invalid type: integer `5`, expected string or map"},
      {value_reader<ombrel_proto::AskWhat>(), R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& row : rows) EXPECT_EQ(failure(row.read, row.text), row.message) << row.text;
}

}  // namespace
