// The request and enrolment legs, as the connection task starts them after
// the upgrade (see pairing.hpp).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/dial_in/accept.hpp"
#include "hub/dial_in/stream.hpp"

namespace ombrel_hub_engine::dial_in {

// `slot` is the connection's unauthenticated slot: given up once the
// request is filed (the pending store bounds those) or the key proven.
boost::asio::awaitable<void> request_leg(std::shared_ptr<Stream> stream, std::shared_ptr<const AcceptContext> ctx,
                                         std::string peer, std::string id, Admission::Slot& slot);
boost::asio::awaitable<void> enroll_leg(std::shared_ptr<Stream> stream, std::shared_ptr<const AcceptContext> ctx,
                                        std::string peer, std::string id, Admission::Slot& slot);

}  // namespace ombrel_hub_engine::dial_in
