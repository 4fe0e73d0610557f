// The control channel's texts: what a client's ControlHello may hold, and
// the exact JSON of every ControlEvent, checked against Python's json.
#include "hub/control/protocol.hpp"

#include <gtest/gtest.h>

#include "hub/stores_support.hpp"

namespace {

using namespace ombrel_hub_engine::control;

// `want` is the variant itself, so a comparison checks which kind of hello was read as well as its
// fields.
struct HelloCase {
  std::string text;
  ControlHello want;
};

TEST(ControlProtocol, ReadableHellos) {
  // These rows fix the defaults: missing `topics` means none, and a missing `name` means "views".
  // Keys may come in any order, with `op` last, and unknown ones are skipped whatever they hold.
  // For the exposure fields null reads the same as leaving the key out, while an explicit false is
  // kept as a value. A base version may go up to 18446744073709551615, the largest 64-bit number.
  const HelloCase cases[] = {
      {R"({"op":"hello","topics":["runners","pending","views"]})",
       Hello{{Topic::Runners, Topic::Pending, Topic::Views}}},
      {R"({"op":"hello"})", Hello{}},
      {R"({"topics":[],"op":"hello","later":{"a":[1,2,{"b":null}]}})", Hello{}},
      {" \r\n\t{\"op\":\"hello\",\"topics\":[\"views\"]}\n ", Hello{{Topic::Views}}},
      {R"({"op":"put_workspace","base_version":0,"workspace":"{\"a\":1}"})", PutWorkspace{"views", 0, "{\"a\":1}"}},
      {R"({"workspace":"x","name":"sshbook","extra":true,"base_version":18446744073709551615,"op":"put_workspace"})",
       PutWorkspace{"sshbook", 18446744073709551615ull, "x"}},
      {R"({"op":"set_hub_exposure","base_version":3})", SetHubExposure{std::nullopt, 3, std::nullopt, std::nullopt}},
      {R"({"op":"set_hub_exposure","hub_id":"x","base_version":0,"allow_remote_runners":true,"advertise":false})",
       SetHubExposure{"x", 0, true, false}},
      {R"({"op":"set_hub_exposure","hub_id":null,"base_version":1,"advertise":null})",
       SetHubExposure{std::nullopt, 1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = read_control_hello(c.text);
    // Stops at the first unreadable text, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ControlProtocol, UnreadableHellos) {
  // Several rows are near misses of readable ones. `name` may be left out but may not be null,
  // unlike `hub_id`. `base_version` has no default in either request and must be a whole number of
  // 0 or more, not a string. `workspace` must be a string that holds the document, not the
  // document as nested JSON. A key given twice is refused even when both values are the same, and
  // a single unknown topic spoils the whole hello.
  const std::string cases[] = {
      R"({"op":"hello","topics":["runners","sessions"]})",  // unknown topic
      R"({"op":"hello","topics":["Views"]})",               // topics are case-sensitive
      R"({"op":"goodbye"})",                                // unknown op
      R"({"op":"Hello"})",
      R"({"op":"hello","op":"hello"})",  // a key given twice
      R"({"op":"put_workspace","base_version":0,"base_version":0,"workspace":""})",
      R"({"op":"put_workspace","base_version":0,"workspace":"","workspace":""})",
      R"({"op":"put_workspace","workspace":""})",  // missing base_version
      R"({"op":"put_workspace","base_version":0})",  // missing workspace
      R"({"op":"set_hub_exposure","advertise":true})",
      R"({"op":"put_workspace","base_version":"0","workspace":""})",  // wrong types
      R"({"op":"put_workspace","base_version":-1,"workspace":""})",
      R"({"op":"put_workspace","base_version":1.5,"workspace":""})",
      R"({"op":"put_workspace","base_version":0,"workspace":{"a":1}})",
      R"({"op":"put_workspace","name":null,"base_version":0,"workspace":""})",
      R"({"op":"set_hub_exposure","base_version":0,"advertise":"yes"})",
      R"({"op":"set_hub_exposure","base_version":0,"hub_id":7})",
      R"({"op":"hello","topics":"runners"})",
      R"({"op":7})",
      R"({"op":"hello"} x)",  // text after the value
      R"({"op":"hello"}{})",
      R"({"op":"hello"},)",
      R"({"topics":[]})",  // no op
      R"("hello")",
      "",
      "not json",
      R"({"op":"hello")",
  };
  // A failed expectation does not end the loop, so one run lists every text that was wrongly
  // accepted.
  for (const auto& text : cases) EXPECT_FALSE(read_control_hello(text)) << text;
}

RunnerEntry local_runner() { return {"local", "local", "", "dial-in", true, RunnerKind::DialIn, "0.8.7"}; }

// An entry of the client kind without a lock count: its last field is empty, so the expected JSON
// has no `locked_after` key at all.
PendingEntry request_row() {
  return {"7f1c0e8a-8a4e-4d2b-9a55-1b1e2f3a4b5c", "r1", "192.0.2.7", "box", "linux", "123-456", PendingKind::Client,
          std::nullopt};
}

// The runner kind, with the lock count 3 filled in. Its `req_id` is not a UUID, so the field has
// to be treated as free text, and the empty host name, platform and code are still written as
// empty strings.
PendingEntry notice_row() {
  return {"lock-id:r1-0123456789abcdef0123456789abcdef", "r1", "192.0.2.7", "", "", "", PendingKind::Runner, 3u};
}

// Pairs an event with its whole JSON text; key order and the absence of spaces are part of what is
// compared.
struct EventCase {
  ControlEvent event;
  std::string json;
};

// Built on the first call and then shared by the exact-text test and the Python test, so a new
// event added here is covered by both. Optional fields without a value are left out of the text,
// while empty strings and false are written. The bind failure needs a raw string with its own
// delimiter, because its message ends in a parenthesis followed by a quote, which would close a
// plain one.
const std::vector<EventCase>& event_cases() {
  static const std::vector<EventCase> cases = {
      {Snapshot{{local_runner()}, {}},
       R"({"ev":"snapshot","runners":[{"id":"local","label":"local","provider_id":"","addr":"dial-in",)"
       R"("online":true,"kind":"dial_in","version":"0.8.7"}],"pending":[]})"},
      {Snapshot{}, R"({"ev":"snapshot","runners":[],"pending":[]})"},
      {RunnerAdded{{"r2", "", "", "10.0.0.5:7000", false, RunnerKind::Configured, ""}},
       R"({"ev":"runner_added","runner":{"id":"r2","label":"","provider_id":"","addr":"10.0.0.5:7000",)"
       R"("online":false,"kind":"configured","version":""}})"},
      {RunnerRemoved{"local"}, R"({"ev":"runner_removed","id":"local"})"},
      {RunnerOnline{"a"}, R"({"ev":"runner_online","id":"a"})"},
      {RunnerOffline{"a"}, R"({"ev":"runner_offline","id":"a"})"},
      {PendingAdded{request_row()},
       R"({"ev":"pending_added","pending":{"req_id":"7f1c0e8a-8a4e-4d2b-9a55-1b1e2f3a4b5c","id":"r1",)"
       R"("peer":"192.0.2.7","hostname":"box","platform":"linux","code":"123-456","kind":"client"}})"},
      {PendingAdded{notice_row()},
       R"({"ev":"pending_added","pending":{"req_id":"lock-id:r1-0123456789abcdef0123456789abcdef","id":"r1",)"
       R"("peer":"192.0.2.7","hostname":"","platform":"","code":"","kind":"runner","locked_after":3}})"},
      {PendingResolved{"q", Outcome::Approved}, R"({"ev":"pending_resolved","req_id":"q","outcome":"approved"})"},
      {PendingResolved{"q", Outcome::Denied}, R"({"ev":"pending_resolved","req_id":"q","outcome":"denied"})"},
      {PendingResolved{"q", Outcome::TimedOut}, R"({"ev":"pending_resolved","req_id":"q","outcome":"timed_out"})"},
      {PendingResolved{"q", Outcome::Canceled}, R"({"ev":"pending_resolved","req_id":"q","outcome":"canceled"})"},
      {Workspace{"local", "views", 1, "{\"a\":1}"},
       R"({"ev":"workspace","owner":"local","name":"views","version":1,"workspace":"{\"a\":1}"})"},
      {Workspace{"local", "sshbook", 0, "quote \" back \\ nl \n tab \t bell \x07 é ✓"},
       R"({"ev":"workspace","owner":"local","name":"sshbook","version":0,)"
       R"("workspace":"quote \" back \\ nl \n tab \t bell \u0007 é ✓"})"},
      {HubExposure{std::nullopt, 0, false, false, true, std::nullopt},
       R"({"ev":"hub_exposure","version":0,"allow_remote_runners":false,"advertise":false,"persisted":true})"},
      {HubExposure{"hub-1", 4, true, true, false, "0123abcd-ef"},
       R"({"ev":"hub_exposure","hub_id":"hub-1","version":4,"allow_remote_runners":true,"advertise":true,)"
       R"("persisted":false,"hub_key":"0123abcd-ef"})"},
      {HubExposureRejected{rejection::Stale{2}},
       R"({"ev":"hub_exposure_rejected","reason":{"reason":"stale","current":2}})"},
      {HubExposureRejected{rejection::Corrupt{}}, R"({"ev":"hub_exposure_rejected","reason":{"reason":"corrupt"}})"},
      {HubExposureRejected{rejection::BindFailed{"Address already in use (os error 98)"}},
       R"j({"ev":"hub_exposure_rejected","reason":{"reason":"bind_failed","msg":"Address already in use (os error 98)"}})j"},
      {HubExposureRejected{rejection::NotLoopback{}},
       R"({"ev":"hub_exposure_rejected","reason":{"reason":"not_loopback"}})"},
      {HubExposureRejected{rejection::ForeignHub{}},
       R"({"ev":"hub_exposure_rejected","reason":{"reason":"foreign_hub"}})"},
      {HubExposureRejected{rejection::ViewOnly{}}, R"({"ev":"hub_exposure_rejected","reason":{"reason":"view_only"}})"},
  };
  return cases;
}

TEST(ControlProtocol, EventTextsAreExact) {
  for (const auto& c : event_cases()) {
    EXPECT_EQ(event_json(c.event), c.json);
    const auto frame = event_frame(c.event);
    // Must hold before the first byte is read on the next line.
    ASSERT_FALSE(frame.empty());
    // A frame is one leading byte, 17, followed by the same JSON that `event_json` gives, with no
    // length and no terminator after it.
    EXPECT_EQ(frame[0], 17);
    EXPECT_EQ(std::string(frame.begin() + 1, frame.end()), c.json);
  }
}

// The exact-text test compares with strings written by hand; this one has an outside JSON library
// parse each text and write it again. Equal bytes mean that the escaping, the number form and the
// spacing agree with that library's, so a mistake made both in the writer and in the expected text
// would still show.
TEST(ControlProtocol, PythonRedumpsEveryEventTextToTheSameBytes) {
  REQUIRE_PYTHON_REFERENCE();
  std::vector<std::string> texts;
  // Uses the writer's output, not the expected strings, so the check stands on its own even if the
  // other test fails.
  for (const auto& c : event_cases()) texts.push_back(event_json(c.event));
  EXPECT_EQ(hub_test::python_redump(texts), texts);
}

// The events are default-constructed, so the name can depend only on which variant is held. It is
// the same word that the event's JSON carries under `ev`.
TEST(ControlProtocol, EventNamesFollowTheVariants) {
  EXPECT_EQ(event_name(Snapshot{}), "snapshot");
  EXPECT_EQ(event_name(HubExposureRejected{}), "hub_exposure_rejected");
  EXPECT_EQ(event_name(Workspace{}), "workspace");
}

}  // namespace
