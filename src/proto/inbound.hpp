// What a runner makes of one frame from a client: the classification that its
// connection acts on. Frames that do not read are ignored, never fatal.
//
//   empty                           ignored
//   Stdin, 25 bytes or more         input for the session (sequence not read)
//   Control                         a request; else, when its envelope reads,
//                                   unsupported (answered with a refusal); else ignored
//   Resize                          a Resize; ignored when it does not read
//   UploadChunk, 25 bytes or more   a chunk of the upload
//   anything else                   ignored (Stdout, Event, Graphics, ControlHello,
//                                   ControlEvent, unassigned kinds, short stream frames)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/resize.hpp"

namespace ombrel_proto {

struct InboundInput {
  SessionId session_id;
  Bytes bytes;  // points into the frame
};
struct InboundChunk {
  Uuid upload_id;
  std::uint64_t seq = 0;  // the chunk number
  Bytes bytes;            // points into the frame
};
struct InboundIgnored {
  std::optional<std::uint8_t> op;  // byte 0, none for an empty frame
  std::size_t len = 0;
};

using Inbound = std::variant<InboundIgnored, InboundInput, Request, Unsupported, Resize, InboundChunk>;

Inbound classify_inbound(Bytes frame);

}  // namespace ombrel_proto
