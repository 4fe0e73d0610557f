// Frame layouts, limits, output cutting and the runner's classification of
// inbound frames.
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/frame.hpp"
#include "proto/inbound.hpp"
#include "proto/limits.hpp"

using namespace ombrel_proto;

namespace {

// Pins down the byte layout of frames and what happens to them on arrival. Stream frames are built
// and parsed back, long output is cut into pieces that must join up to the original, and
// classify_inbound is fed both usable and unusable frames. The numbers are written out instead of
// computed from the constants, so a changed limit shows up as a failure.
const Uuid kSession = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();

// Takes the length from the string_view, so a text given as a plain literal must not hold a zero
// byte.
Frame bytes_of(std::string_view s) { return Frame(s.begin(), s.end()); }

}  // namespace

TEST(Frame, KindsAndLimits) {
  // The header is 1 kind byte, 16 id bytes and 8 sequence bytes, 25 in all. A chunk may fill the
  // rest of a frame: 65519 - 25 = 65494.
  EXPECT_EQ(HEADER_LEN, 25u);
  EXPECT_EQ(FRAME_MAX, 65519u);
  EXPECT_EQ(UPLOAD_CHUNK_MAX, 65494u);
  for (int b = 0; b < 256; ++b) {
    // Walks all 256 byte values, so a newly assigned kind fails here until it is added to this
    // condition.
    const bool assigned = b <= 6 || b == 16 || b == 17;
    EXPECT_EQ(frame_kind(static_cast<std::uint8_t>(b)).has_value(), assigned) << b;
  }
  EXPECT_TRUE(is_stream_kind(FrameKind::Graphics));
  EXPECT_FALSE(is_stream_kind(FrameKind::Resize));
  // An empty frame has no first byte to read, so the answer is no value rather than kind 0, which
  // is a real kind.
  EXPECT_EQ(opcode_of({}), std::nullopt);
  EXPECT_EQ(seal_ceiling_message(65520),
            "noise: frame 65520 B exceeds the 65519 B ceiling (caller must chunk before sealing)");
}

TEST(Frame, StreamLayout) {
  const std::string payload = "hello";
  Frame f = build_stream(FrameKind::Stdout, kSession, 0x0102030405060708ull,
                         Bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  ASSERT_EQ(f.size(), HEADER_LEN + payload.size());
  EXPECT_EQ(f[0], 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f[1 + i], kSession.bytes[i]);
  // The number 0x0102030405060708 must land as bytes 1, 2, ... 8 from offset 17, which means the
  // highest byte comes first.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f[17 + i], i + 1);
  auto s = parse_stream(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, 0);
  EXPECT_EQ(s->id, kSession);
  EXPECT_EQ(s->seq, 0x0102030405060708ull);
  EXPECT_EQ(std::string(s->payload.begin(), s->payload.end()), payload);
  // 24 bytes is one short of a header and is refused; exactly 25 is a valid frame with an empty
  // payload.
  EXPECT_FALSE(parse_stream(Bytes(f).first(24)));
  EXPECT_TRUE(parse_stream(Bytes(f).first(25))->payload.empty());

  // A JSON frame is the kind byte followed directly by the text, with no session id or sequence
  // number in between.
  Frame j = build_json(FrameKind::Control, R"({"op":"ok","id":1})");
  EXPECT_EQ(j[0], 3);
  EXPECT_EQ(json_text(j), R"({"op":"ok","id":1})");
}

TEST(Frame, OutputRunsAreCutIntoNumberedFrames) {
  struct Case {
    std::size_t run;
    std::vector<std::size_t> frame_sizes;
  };
  // 65494 bytes just fill one frame. One byte more makes a second frame of 25 + 1 = 26, and an
  // empty run makes no frame at all.
  const Case cases[] = {
      {0, {}},
      {1, {26}},
      {65494, {65519}},
      {65495, {65519, 26}},
      {3 * 65494, {65519, 65519, 65519}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> run(c.run);
    // Values wrap after 255. Since 65494 is not a multiple of 256, the second piece starts with
    // 214 instead of 0, so swapped or repeated pieces would show in the joined bytes.
    std::iota(run.begin(), run.end(), 0);
    std::uint64_t next = 41;
    std::vector<Frame> frames;
    // The numbering callback must run once per frame and in order: next starts at 41, and frame i
    // is expected to carry 41 + i.
    cut_stream(FrameKind::Stdout, kSession, run, [&](Bytes) { return next++; },
               [&](Frame&& f) { frames.push_back(std::move(f)); });
    // Stops here on a wrong count, because the loop below indexes frame_sizes by frame number.
    ASSERT_EQ(frames.size(), c.frame_sizes.size()) << c.run;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].size(), c.frame_sizes[i]);
      auto s = parse_stream(frames[i]);
      EXPECT_EQ(s->seq, 41 + i);
      EXPECT_EQ(s->id, kSession);
      joined.insert(joined.end(), s->payload.begin(), s->payload.end());
    }
    EXPECT_EQ(joined, run);
  }
}

TEST(Frame, InboundClassification) {
  // A stdin frame with only a header is still input, just with no bytes. Its sequence number plays
  // no part in this: 99 here and the largest value below are both accepted.
  Frame stdin25 = build_stream(FrameKind::Stdin, kSession, 99, {});
  auto in = classify_inbound(stdin25);
  ASSERT_TRUE(std::holds_alternative<InboundInput>(in));
  EXPECT_EQ(std::get<InboundInput>(in).session_id, kSession);
  EXPECT_TRUE(std::get<InboundInput>(in).bytes.empty());

  const std::uint8_t key[] = {'a'};
  auto typed = classify_inbound(build_stream(FrameKind::Stdin, kSession, 0xFFFFFFFFFFFFFFFFull, key));
  EXPECT_EQ(std::get<InboundInput>(typed).bytes.size(), 1u);

  // Unlike input, a chunk hands its sequence number on, and an empty one is still reported as a
  // chunk.
  auto chunk = classify_inbound(build_stream(FrameKind::UploadChunk, kSession, 7, {}));
  ASSERT_TRUE(std::holds_alternative<InboundChunk>(chunk));
  EXPECT_EQ(std::get<InboundChunk>(chunk).seq, 7u);
  EXPECT_TRUE(std::get<InboundChunk>(chunk).bytes.empty());

  auto resize = classify_inbound(
      bytes_of("\x04{\"session_id\":\"00112233-4455-6677-8899-aabbccddeeff\",\"cols\":120,\"rows\":40}"));
  ASSERT_TRUE(std::holds_alternative<Resize>(resize));
  EXPECT_EQ(std::get<Resize>(resize).cols, 120);

  // An unknown op that carries an id is kept apart from ignored frames, with both id and op
  // available for a reply. Without an id, as in the "kill" row below, the frame is ignored.
  auto control = classify_inbound(bytes_of("\x03{\"op\":\"nope\",\"id\":5}"));
  ASSERT_TRUE(std::holds_alternative<Unsupported>(control));
  EXPECT_EQ(std::get<Unsupported>(control).id, 5u);
  EXPECT_EQ(std::get<Unsupported>(control).op, "nope");

  // Ignored, with byte 0 and the length for the debug line.
  struct Ignored {
    Frame frame;
    std::optional<std::uint8_t> op;
  };
  // Covers frames cut short, kinds not accepted in this direction, unassigned kinds and JSON that
  // does not parse or lacks a needed field. Frame(24, 5) uses parentheses to get 24 bytes of value
  // 5; braces would make a frame of two bytes.
  const Ignored ignored[] = {
      {{}, std::nullopt},
      {Frame(stdin25.begin(), stdin25.begin() + 24), 1},
      {Frame(24, 5), 5},
      {bytes_of("\x02{\"ev\":\"x\"}"), 2},
      {build_stream(FrameKind::Graphics, kSession, 0, {}), 6},
      {build_stream(FrameKind::Stdout, kSession, 0, {}), 0},
      {bytes_of("\x10{\"op\":\"hello\"}"), 16},
      {bytes_of("\x11{}"), 17},
      {bytes_of("\x09{}"), 9},
      {bytes_of("\x03not json"), 3},
      {bytes_of("\x03{\"op\":\"kill\"}"), 3},
      {bytes_of("\x04{\"cols\":120,\"rows\":40}"), 4},
  };
  for (const auto& c : ignored) {
    auto r = classify_inbound(c.frame);
    ASSERT_TRUE(std::holds_alternative<InboundIgnored>(r)) << c.frame.size();
    // The reported op is the raw first byte even when it is no known kind, as with 9, and is empty
    // only for the empty frame.
    EXPECT_EQ(std::get<InboundIgnored>(r).op, c.op);
    EXPECT_EQ(std::get<InboundIgnored>(r).len, c.frame.size());
  }
}
