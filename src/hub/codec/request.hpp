// What the hub reads of a client request to authorize it: the kind, the id
// a refusal carries back, and an attach's access. The reading is the one
// request reader of the system (`ombrel_proto::decode_request`), so the hub
// and the runner always agree on what a body is; the decoded value is
// dropped at once and the frame, if forwarded, goes up as sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/request.hpp"

namespace ombrel_hub_engine::codec {

struct AuthorizationView {
  ombrel_proto::RequestKind kind{};
  std::uint64_t id = 0;
  // An attach's access; none for every other kind.
  std::optional<ombrel_proto::ViewAccess> access;
};

// None when the body is not a request (the reader's own error text is
// discarded: nobody sees it).
std::optional<AuthorizationView> read_for_authorization(std::string_view body);

}  // namespace ombrel_hub_engine::codec
