/*
 * Builds and takes apart frames: builders return an owned vector, while the parsers return views
 * into the caller's bytes, which must outlive them.
 */
#include "proto/frame.hpp"

#include <algorithm>

namespace ombrel_proto {

std::optional<FrameKind> frame_kind(std::uint8_t byte) {
  // Values are listed one by one since the kinds have a gap: 6 and 16 are valid, 7 is not.
  switch (byte) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 16:
    case 17: return static_cast<FrameKind>(byte);
    default: return std::nullopt;
  }
}

bool is_stream_kind(FrameKind kind) {
  return kind == FrameKind::Stdout || kind == FrameKind::Stdin || kind == FrameKind::UploadChunk ||
         kind == FrameKind::Graphics;
}

std::optional<std::uint8_t> opcode_of(Bytes frame) {
  if (frame.empty()) return std::nullopt;
  return frame[0];
}

Frame build_stream(FrameKind kind, const ombrel_config_common::Uuid& id, std::uint64_t seq,
                   Bytes payload) {
  Frame f;
  f.reserve(HEADER_LEN + payload.size());
  char header[HEADER_LEN];
  write_stream_header(header, kind, id, seq);
  f.insert(f.end(), header, header + HEADER_LEN);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::optional<StreamFrame> parse_stream(Bytes frame) {
  // Exactly 25 bytes pass and give an empty payload.
  if (frame.size() < HEADER_LEN) return std::nullopt;
  StreamFrame out;
  out.kind = frame[0];
  std::copy(frame.begin() + 1, frame.begin() + 17, out.id.bytes.begin());
  // Shifts in one byte at a time from zero, highest first: final bytes 1 and 2 after six zeros
  // give 258.
  for (std::size_t i = 17; i < 25; ++i) out.seq = (out.seq << 8) | frame[i];
  out.payload = frame.subspan(HEADER_LEN);
  return out;
}

Frame build_json(FrameKind kind, std::string_view json_text) {
  Frame f;
  f.reserve(1 + json_text.size());
  f.push_back(static_cast<std::uint8_t>(kind));
  f.insert(f.end(), json_text.begin(), json_text.end());
  return f;
}

std::string_view json_text(Bytes frame) {
  // Without this check, size() - 1 would wrap around on an empty frame.
  if (frame.empty()) return {};
  return std::string_view(reinterpret_cast<const char*>(frame.data()) + 1, frame.size() - 1);
}

}  // namespace ombrel_proto
