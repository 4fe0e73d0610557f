// Authorization of the frames a client sends up to a runner, by the role its
// session was opened with.
//
// A read-write session's frames are judged by their kind byte, except that a
// Control frame from a WebSocket client has its envelope read, because
// `open_picture_source` (a picture source on the user's own screen) is only
// for the desktop app's in-process connection, whatever the role. A
// read-only session may list, read settings and the bus, attach with
// `access` "ro" and detach; its Control frames are decoded whole with the
// runner's own request reader, so that the hub accepts and refuses exactly
// the requests the runner would, and everything that would change, type,
// resize or upload is refused or dropped.
//
//   frame                                read-write        read-only
//   empty                                Drop              Drop
//   Stdin, Resize, UploadChunk           Forward           Drop
//   Control                              Forward (*)       by the op (*)
//   Stdout, Event, Graphics, ControlHello,
//   ControlEvent, unassigned kinds       Drop              Drop
//
//   (*) from a WebSocket client, `open_picture_source` is refused first.
//
// Refusals go back to the client alone as an error reply carrying the
// refused request's id; drops are told to nobody. Both functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/frame.hpp"

namespace ombrel_hub_engine::authz {

class SessionRole {
 public:
  enum Value : std::uint8_t { ReadWrite, ReadOnly };

  constexpr SessionRole(Value value = ReadWrite) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The role a session's role parameter asks for: read-only for "ro",
  // "view", "viewonly", "view_only", "readonly" and "read_only" once Unicode
  // white space is trimmed and ASCII letters lowered; read-write for
  // anything else and for no parameter.
  static SessionRole from_param(std::optional<std::string_view> param);

 private:
  Value value_;
};

struct UpstreamVerdict {
  // Pass the frame unchanged to the runner's link.
  struct Forward {
    bool operator==(const Forward&) const = default;
  };
  // Discard the frame, telling nobody.
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  // Discard the frame and answer the client with an error reply.
  struct Refuse {
    std::string message;
    std::uint64_t id = 0;
    bool operator==(const Refuse&) const = default;
  };

  std::variant<Forward, Drop, Refuse> value;
  bool operator==(const UpstreamVerdict&) const = default;
};

// The verdict on one frame a client sent (kind byte first). `desktop` is
// true for the desktop app's in-process connection, false for a client over
// a WebSocket.
UpstreamVerdict authorize_upstream(SessionRole role, bool desktop, ombrel_proto::Bytes frame);

// The Control frame that answers a refusal:
// [3]{"op":"error","id":…,"message":…}.
ombrel_proto::Frame refusal_frame(const UpstreamVerdict::Refuse& refusal);

// "view-only: operation not permitted"
inline constexpr std::string_view kViewOnlyMessage = "view-only: operation not permitted";

}  // namespace ombrel_hub_engine::authz
