// A request longer than a frame decodes like any other: nothing cuts JSON
// frames, and the link that carried one bounds its length.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "proto/frame.hpp"
#include "proto/inbound.hpp"
#include "proto/request.hpp"

namespace {

using namespace ombrel_proto;

TEST(RequestLength, RequestsLongerThanAFrameDecode) {
  for (const std::size_t pad : {FRAME_MAX - 40, FRAME_MAX, std::size_t{70'000}, std::size_t{4} << 20}) {
    SCOPED_TRACE(pad);
    const std::string text = R"({"op":"list","id":9,"pad":")" + std::string(pad, 'p') + R"("})";
    auto decoded = decode_request(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind(), RequestKind::List);
    EXPECT_EQ(decoded->id(), 9u);

    // The same text in a Control frame, as the runner classifies it.
    std::string frame = "\x03" + text;
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    auto routed = classify_inbound(bytes);
    ASSERT_TRUE(std::holds_alternative<Request>(routed));
    EXPECT_EQ(std::get<Request>(routed).id(), 9u);
  }
  // A long text that does not decode is still refused by its envelope.
  const std::string unknown = R"({"op":"nope","id":4,"pad":")" + std::string(70'000, 'p') + R"("})";
  auto control = read_control(unknown);
  ASSERT_TRUE(std::holds_alternative<Unsupported>(control));
  EXPECT_EQ(std::get<Unsupported>(control).op, "nope");
}

}  // namespace
