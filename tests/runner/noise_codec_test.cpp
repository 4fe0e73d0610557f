// The runner's link cipher is the transport's own: what the runner seals,
// the hub's codec opens, and back, frame by frame in step; an oversized frame
// is refused before sealing and costs no counter; a replayed frame fails.
#include <gtest/gtest.h>

#include <string>

#include "proto/limits.hpp"
#include "runner/ws/noise_codec.hpp"
#include "transport/support.hpp"

namespace {

using ombrel_runner::ws::conn::TransportNoiseCodec;
using ombrel_transport::noise::TestSeam;

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(TransportNoiseCodec, TheRunnerAndTheHubCodecUnderstandEachOther) {
  auto [runner_side, hub_side] = TestSeam::facing_pair();
  TransportNoiseCodec codec(std::move(runner_side));

  for (const std::string& frame :
       {std::string("\x03{\"op\":\"ok\",\"id\":1}"), std::string(), std::string(65519, '\x00')}) {
    auto sealed = codec.seal(frame);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ(sealed->size(), frame.size() + 16);
    auto opened = hub_side.open(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(text(*opened), frame);
  }

  auto too_big = codec.seal(std::string(65520, 'x'));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), ombrel_proto::seal_ceiling_message(65520));
  auto next = codec.seal("\x02{}");  // the counter did not move
  ASSERT_TRUE(next.has_value());
  auto next_opened = hub_side.open(*next);
  ASSERT_TRUE(next_opened.has_value());
  EXPECT_EQ(text(*next_opened), "\x02{}");

  const auto up = text(*hub_side.seal(std::string_view("\x01up")));
  EXPECT_EQ(codec.open(up), std::string("\x01up"));
  auto replayed = codec.open(up);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().rfind("noise open", 0), 0u) << replayed.error();
  EXPECT_EQ(codec.open(text(*hub_side.seal(std::string_view("\x01more")))), std::string("\x01more"));
}
