// Frames: the unit of every client link (front end ↔ hub ↔ runner). A frame
// is one message of its link: it has no length field and no terminator; the
// link's message boundary delimits it. Byte 0 is the kind.
//
//   stream frames  Stdout 0, Stdin 1, UploadChunk 5, Graphics 6
//                  [kind][16-byte session or upload id][u64 sequence, big-endian][payload]
//   JSON frames    Event 2, Control 3, Resize 4, ControlHello 16, ControlEvent 17
//                  [kind][one UTF-8 JSON text, whitespace around it allowed]
//
// A frame is at most FRAME_MAX bytes: 65,535 less the 16-byte tag that
// sealing for an encrypted link adds. Writers of stream frames cut their
// payloads to UPLOAD_CHUNK_MAX; nothing cuts JSON or Stdin frames.
// Kinds 7 to 15 and 18 to 255 are unassigned and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"

namespace ombrel_proto {

enum class FrameKind : std::uint8_t {
  Stdout = 0,
  Stdin = 1,
  Event = 2,
  Control = 3,
  Resize = 4,
  UploadChunk = 5,
  Graphics = 6,
  ControlHello = 16,
  ControlEvent = 17,
};

inline constexpr std::size_t HEADER_LEN = 25;
inline constexpr std::size_t FRAME_MAX = 65535 - 16;
inline constexpr std::size_t UPLOAD_CHUNK_MAX = FRAME_MAX - HEADER_LEN;
static_assert(FRAME_MAX == 65519 && UPLOAD_CHUNK_MAX == 65494);

using Frame = std::vector<std::uint8_t>;
using Bytes = std::span<const std::uint8_t>;

// The kind a byte names; none for an unassigned value.
std::optional<FrameKind> frame_kind(std::uint8_t byte);
// True for Stdout, Stdin, UploadChunk and Graphics.
bool is_stream_kind(FrameKind kind);
// Byte 0 of a frame; none for an empty frame.
std::optional<std::uint8_t> opcode_of(Bytes frame);

// ---- stream frames ----

struct StreamFrame {
  std::uint8_t kind = 0;
  ombrel_config_common::Uuid id;
  std::uint64_t seq = 0;
  Bytes payload;  // bytes 25 onward, possibly empty; points into the frame
};

// Writes the HEADER_LEN bytes [kind][id][seq big-endian] at `out`, which has
// room for them. The one writer of the header: builders that own their
// buffer (a frame shared by many views, say) write it in place, then the
// payload behind it.
inline void write_stream_header(char* out, FrameKind kind, const ombrel_config_common::Uuid& id,
                                std::uint64_t seq) {
  out[0] = static_cast<char>(kind);
  std::memcpy(out + 1, id.bytes.data(), 16);
  for (int i = 0; i < 8; ++i) out[17 + i] = static_cast<char>(seq >> (56 - 8 * i));
}

// [kind][id][seq big-endian][payload], built with one copy of the payload.
Frame build_stream(FrameKind kind, const ombrel_config_common::Uuid& id, std::uint64_t seq,
                   Bytes payload);
// The header and payload of a frame of at least HEADER_LEN bytes; none for a
// shorter one ("short frame"). The kind byte is given, not checked.
std::optional<StreamFrame> parse_stream(Bytes frame);

// Cuts a run of bytes into stream frames whose payloads are at most
// UPLOAD_CHUNK_MAX bytes, in order. For each piece `number(piece)` gives its
// sequence number (for Stdout: the session's ring stores the piece and
// numbers it; for Graphics: 0), then `emit(Frame&&)` takes the frame. Each
// piece is copied once, into its frame. An empty run gives no frame.
template <class NumberFn, class EmitFn>
void cut_stream(FrameKind kind, const ombrel_config_common::Uuid& id, Bytes run, NumberFn&& number,
                EmitFn&& emit) {
  while (!run.empty()) {
    const Bytes piece = run.first(run.size() < UPLOAD_CHUNK_MAX ? run.size() : UPLOAD_CHUNK_MAX);
    const std::uint64_t seq = number(piece);
    emit(build_stream(kind, id, seq, piece));
    run = run.subspan(piece.size());
  }
}

// ---- JSON frames ----

// [kind][text].
Frame build_json(FrameKind kind, std::string_view json_text);
// The text behind byte 0 (empty for an empty frame).
std::string_view json_text(Bytes frame);


}  // namespace ombrel_proto
