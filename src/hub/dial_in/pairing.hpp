// The outlet's pairing legs: a runner without a dial-in secret gets one.
//
// "request": an NX handshake shows the runner the hub's key; a commit and
// reveal of two nonces gives a six-digit code on both ends; the request is
// filed with the pending store and waits for the operator's decision, the
// runner's departure or the approval wait, whichever comes first. An
// approval issues a fresh secret (ending a live link that used a replaced
// one) and sends it with the hub's public key; an approval the runner never
// received is undone.
//
// "enroll": an NXpsk0 handshake whose pre-shared key derives from the
// outlet's enrolment key proves the runner knows it; the id is enrolled at
// once.
//
// Any failure of the exchange is logged once and the connection dropped:
// the runner gets no answer. Secrets, keys and nonces are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "hub/dial_in/accept.hpp"
#include "transport/noise/handshaker.hpp"
#include "transport/pair.hpp"

namespace ombrel_hub_engine::dial_in {

// `clean_meta` of a text member of the runner's object; empty when the
// member is missing or not a text.
std::string meta_field(const nlohmann::json& object, std::string_view key, std::size_t max);

namespace pair {

// What a finished exchange hands to its leg.
struct Exchange {
  ombrel_transport::noise::NoiseCodec codec;
  nlohmann::json first;             // the runner's first sealed message
  std::optional<std::string> code;  // without a pre-shared key only
  std::uint64_t token = 0;          // the attempt's token (without a key)
};

// The pairing exchange on an upgraded WebSocket: handshake, then for a
// request the commitment, the hub's nonce and the reveal. `limit` bounds
// each wait. Fails with the texts of its steps ("pairing: no handshake from
// the runner", "pairing: the runner sent no commitment", "pairing: held
// back after attempts that reached the code without the operator
// deciding", "pairing: the runner revealed no nonce", "pairing: the
// runner's nonce does not match its commitment") or a cause's text; nothing
// is sent on failure.
boost::asio::awaitable<std::expected<Exchange, ombrel_transport::Error>> respond(
    ombrel_transport::pair::Channel& channel, std::string_view mode, std::string_view id,
    const std::optional<ombrel_transport::noise::Psk>& psk, std::span<const std::uint8_t> static_private,
    std::string_view peer, const pending::PendingStore* attempts, std::chrono::steady_clock::duration limit);

}  // namespace pair

// How an approval ended.
enum class ApprovalEnd : std::uint8_t {
  answered,        // the secret reached the runner
  persist_failed,  // the registry could not save it; "enroll failed" sent
  undone,          // the runner was gone; the previous secret is back
  kept_newer,      // the runner was gone; a newer approval stands
  undo_failed,     // the runner was gone and the undo could not be saved
};

// Sends one answer; false when it could not be sent.
using SendAnswer = std::function<boost::asio::awaitable<bool>(nlohmann::json)>;

// The approval of a request for `id`: issue a secret, end a live link that
// used a replaced one (ids the hub dials itself excepted), send the secret
// with the hub's public key, undo when that send fails.
boost::asio::awaitable<ApprovalEnd> approve(const AcceptContext& ctx, std::string id, std::string peer,
                                            SendAnswer send);

}  // namespace ombrel_hub_engine::dial_in
