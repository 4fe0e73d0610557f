// The hub's reading of a request for authorization, on the runner's reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/codec/request.hpp"

namespace {

using ombrel_hub_engine::codec::read_for_authorization;
using ombrel_proto::RequestKind;
using ombrel_proto::ViewAccess;

TEST(CodecRequest, ReadsKindIdAndAccess) {
  struct Row {
    std::string body;
    // The row count of outcomes is two: a value here demands a view, and an empty one demands that
    // nothing be read.
    std::optional<RequestKind> kind;  // none: not a request
    std::uint64_t id = 0;
    // Compared for each row that is read, so the empty value on the `list` and `kill` rows also
    // checks that those kinds report no access.
    std::optional<ViewAccess> access;
  };
  const std::string sid = "\"00000000-0000-4000-8000-000000000001\"";
  // The first id rows cover an op whose kind goes by another name, the array form with op before
  // id, and 18446744073709551615, the largest 64-bit id, which a detour through a double would
  // round.
  const std::vector<Row> rows = {
      {R"({"op":"list_commands","id":1})", RequestKind::ListSessionTypes, 1, {}},
      {R"(["list",7])", RequestKind::List, 7, {}},
      {R"({"op":"kill","id":18446744073709551615,"session_id":)" + sid + "}", RequestKind::Kill,
       18446744073709551615ull, {}},
      {R"({"op":"attach","id":3,"session_id":)" + sid + R"(,"since_seq":null,"label":"web","kind":"browser","access":"ro"})", RequestKind::Attach, 3, ViewAccess::Ro},
      {R"({"op":"attach","id":3,"session_id":)" + sid + R"(,"since_seq":null,"label":"web","kind":"browser","access":"rw"})", RequestKind::Attach, 3, ViewAccess::Rw},
      {R"({"op":"LIST","id":2})", std::nullopt},
      {R"({"op":"list","id":1.0})", std::nullopt},
      {R"({"op":"list","id":1} x)", std::nullopt},
      {R"({"op":"list","op":"list","id":1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    const auto view = read_for_authorization(r.body);
    // An assertion, because `*r.kind` below needs both sides present.
    ASSERT_EQ(view.has_value(), r.kind.has_value());
    if (!view) continue;
    EXPECT_EQ(view->kind, *r.kind);
    EXPECT_EQ(view->id, r.id);
    EXPECT_EQ(view->access, r.access);
  }
}

}  // namespace
