// The failure texts: the field tables of the readers agree with the list of
// named shapes and their member counts, the shape names follow their rule,
// and faults of the JSON text itself (depth, a second value) keep the text
// reader's words. The deep and trailing texts are made by Python's json.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/codec_support.hpp"

using namespace codec_test;

namespace {

TEST(CodecFailures, ShapeNamesFollowTheirRule) {
  EXPECT_EQ(codec::struct_variant("Event", "Unread"), "struct variant Event::Unread");
  EXPECT_EQ(codec::record("ViewInfo"), "struct ViewInfo");
  EXPECT_EQ(codec::internally_tagged("BusMessageStatus"), "internally tagged enum BusMessageStatus");
  EXPECT_EQ(codec::unit_variant("Event", "Bell"), "unit variant Event::Bell");
  EXPECT_EQ(codec::variant_index(3), "variant index 0 <= i < 3");
  EXPECT_EQ(codec::length_shape("Event::Bell"), "struct variant Event::Bell with 1 element");
  EXPECT_EQ(codec::length_shape("BusMailbox"), "struct BusMailbox with 11 elements");
  EXPECT_EQ(codec::length_shape("Request::Attach"), "struct variant Request::Attach with 9 elements");
  EXPECT_EQ(codec::length_shape("BusAsk"), std::nullopt);
  EXPECT_EQ(codec::length_shape("BusMessageStatus::Queued"), std::nullopt);
  EXPECT_EQ(codec::length_shape("Nothing"), std::nullopt);
}

TEST(CodecFailures, NamedShapesAreCountedOnce) {
  std::size_t requests = 0, events = 0;
  for (std::size_t i = 0; i < codec::kNamedShapeCount; ++i) {
    const auto name = codec::kNamedShapes[i].name;
    requests += name.starts_with("Request::");
    events += name.starts_with("Event::");
    for (std::size_t j = i + 1; j < codec::kNamedShapeCount; ++j)
      EXPECT_NE(name, codec::kNamedShapes[j].name);
  }
  EXPECT_EQ(requests, 52u);
  EXPECT_EQ(events, 16u);
}

// Each reader's table yields the length text of its named shape.
TEST(CodecFailures, FieldTablesAgreeWithTheNamedShapes) {
  std::vector<const json::RecordShape*> shapes = {
      &codec::kSizeShape,         &codec::kViewInfoShape,    &codec::kBusDeniedShape,
      &codec::kBusStateShape,     &codec::kBusMailboxShape,  &codec::kBusUrgentShape,
      &codec::kBusProviderShape,  &codec::kBusMessageShape,  &codec::kBusMessageFailedShape,
  };
  for (const auto& s : codec::kEventShapes) shapes.push_back(&s);
  for (const auto* s : shapes) {
    const auto want = codec::length_shape(s->name);
    ASSERT_TRUE(want) << s->name;
    EXPECT_EQ(s->expecting_short(), *want) << s->name;
  }
  for (std::size_t k = 0; k < codec::kEventShapes.size(); ++k) {
    std::string camel;
    bool up = true;
    for (char c : codec::kEventNames[k]) {
      if (c == '_') { up = true; continue; }
      camel.push_back(up ? static_cast<char>(c - 'a' + 'A') : c);
      up = false;
    }
    EXPECT_EQ(codec::kEventShapes[k].name, "Event::" + camel);
  }
  // Shapes that never take part in a length failure: no array form, or only
  // optional members.
  EXPECT_EQ(codec::member_count(codec::kBusAskShape.name), std::nullopt);
  EXPECT_EQ(codec::member_count(codec::kBusMessageQueuedShape.name), std::nullopt);
}

// Python's json writes an event nested `depth` levels deep (the envelope is
// the first level), and the trailing-text cases.
TEST(CodecFailures, TextFaultsKeepTheReadersWords) {
  const auto made = python_output(R"(
import json
def event(depth):
    inner = "x"
    for _ in range(depth - 1):
        inner = [inner]
    return json.dumps({"ev": "title", "session_id": ")" SID R"(", "title": "t", "extra": inner})
bell = json.dumps(["bell", ")" SID R"("])
for text in [event(127), event(128), bell + " \t\r\n", bell + bell, bell + " x", bell + "\x00"]:
    print(json.dumps(text))
)");
  if (!made) GTEST_SKIP() << "python3 is not available";
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t nl; (nl = made->find('\n', start)) != std::string::npos; start = nl + 1) {
    auto line = nlohmann::json::parse(made->substr(start, nl - start));
    texts.push_back(line.get<std::string>());
  }
  ASSERT_EQ(texts.size(), 6u);
  const std::string expected[] = {
      "ok", "recursion limit exceeded", "ok", "trailing characters", "trailing characters",
      "trailing characters",
  };
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(outcome(codec::read_event(texts[i])), expected[i]) << i << ": " << texts[i].substr(0, 80);
}

}  // namespace
