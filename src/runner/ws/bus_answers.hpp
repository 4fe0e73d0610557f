// The user's bus requests as the dispatcher runs them. `bus_list`,
// `bus_remove` and the settings and provider rows answer before the next
// request is read; `bus_cancel`, `bus_system` and `bus_ask_decide` run as
// tasks of their own, so their replies may reach the client after replies
// to later requests. The dispatcher has already checked that the runner has
// a bus and that the connection holds the right the request needs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proto/bus_view.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

// The `bus` reply: the bus view, and of the user's log (oldest first) the
// newest entries that fit one frame with it. The log holds up to 200
// entries of up to 8 KiB of text each, far more than a frame carries, and a
// reply cut short or refused would show the user nothing; the entries left
// out are the oldest, the ones least likely still to change, and each went
// to the connected clients as a `bus_message` event when it last changed.
// The view itself is the one the `bus_state` event carries: a view over one
// frame leaves out what does not fit, as `bus::fit_view` says, so the reply
// always fits and shows what the next event would.
ombrel_proto::Reply bus_reply(std::uint64_t id, ombrel_proto::BusState state,
                              std::vector<ombrel_proto::BusMessage> entries);

boost::asio::awaitable<void> bus_list_request(Context& cx, ombrel_proto::Request::BusList request);
boost::asio::awaitable<void> bus_remove_request(Context& cx, ombrel_proto::Request::BusRemove request);
boost::asio::awaitable<void> bus_cancel_request(Context& cx, ombrel_proto::Request::BusCancel request);
boost::asio::awaitable<void> bus_system_request(Context& cx, ombrel_proto::Request::BusSystem request);
boost::asio::awaitable<void> bus_ask_decide_request(Context& cx, ombrel_proto::Request::BusAskDecide request);

// The bus's settings: versioned changes of runner-settings.json.
boost::asio::awaitable<void> bus_rule_set_request(Context& cx, ombrel_proto::Request::BusRuleSet request);
boost::asio::awaitable<void> bus_rule_remove_request(Context& cx, ombrel_proto::Request::BusRuleRemove request);
boost::asio::awaitable<void> bus_gates_set_request(Context& cx, ombrel_proto::Request::BusGatesSet request);
boost::asio::awaitable<void> bus_mail_set_request(Context& cx, ombrel_proto::Request::BusMailSet request);

// The connected providers: a new credential in `bus_provider_credential`.
boost::asio::awaitable<void> bus_provider_add_request(Context& cx, ombrel_proto::Request::BusProviderAdd request);
boost::asio::awaitable<void> bus_provider_renew_request(Context& cx, ombrel_proto::Request::BusProviderRenew request);
boost::asio::awaitable<void> bus_provider_remove_request(Context& cx,
                                                         ombrel_proto::Request::BusProviderRemove request);

}  // namespace ombrel_runner::ws::conn
