/*
 * Byte 0 of a frame picks the parser, and the parsed result becomes the alternative the connection
 * acts on. The ignored value is built first, so each failed step returns the same opcode and
 * length.
 */
#include "proto/inbound.hpp"

namespace ombrel_proto {

Inbound classify_inbound(Bytes frame) {
  const InboundIgnored ignored{opcode_of(frame), frame.size()};
  if (frame.empty()) return ignored;
  auto kind = frame_kind(frame[0]);
  if (!kind) return ignored;
  switch (*kind) {
    case FrameKind::Stdin: {
      auto s = parse_stream(frame);
      if (!s) return ignored;
      return InboundInput{s->id, s->payload};
    }
    case FrameKind::UploadChunk: {
      auto s = parse_stream(frame);
      if (!s) return ignored;
      return InboundChunk{s->id, s->seq, s->payload};
    }
    case FrameKind::Control: {
      auto input = read_control(json_text(frame));
      // Moved out because input is a local; an error alternative matches neither test and falls
      // through to ignored.
      if (auto* r = std::get_if<Request>(&input)) return std::move(*r);
      if (auto* u = std::get_if<Unsupported>(&input)) return std::move(*u);
      return ignored;
    }
    case FrameKind::Resize: {
      auto r = decode_resize(json_text(frame));
      if (!r) return ignored;
      return *r;
    }
    default: return ignored;
  }
}

}  // namespace ombrel_proto
