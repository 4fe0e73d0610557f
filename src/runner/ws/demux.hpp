// Inbound frame routing: what one frame from a client is.
//
//   Stdin (25 bytes or more)        input for a session; the sequence is not read
//   Resize                          a Resize; any fault in its JSON: ignored
//   Control                         a request; else, when its envelope reads,
//                                   unsupported (the client gets an error
//                                   reply); else ignored
//   UploadChunk (25 bytes or more)  a chunk of an upload, with its sequence
//   anything else, an empty frame   ignored (Stdout, Event, Graphics,
//                                   ControlHello, ControlEvent, unassigned kinds)
//
// Routing is a pure function of the frame's bytes: no state, no I/O, no
// logging; it never fails. The byte runs it gives (input, chunk data) point
// into the frame, which the caller keeps until it has acted.
#pragma once

#include "proto/frame.hpp"
#include "proto/inbound.hpp"

namespace ombrel_runner::ws::demux {

using Inbound = ombrel_proto::Inbound;

inline Inbound route_inbound(ombrel_proto::Bytes frame) { return ombrel_proto::classify_inbound(frame); }

}  // namespace ombrel_runner::ws::demux
