// Pairing: how a runner without a dial-in secret gets one over the hub's
// outlet. After an NX (or, with the enrolment key, NXpsk0) handshake the two
// ends talk in sealed JSON messages; without a key the runner commits to a
// nonce, learns the hub's, reveals its own, and both ends derive the same
// six-digit code from the two nonces and the handshake hash, which the
// operator compares before approving.
//
// This file holds the building blocks of that dialogue (the prologue, the
// commitment, the code, the nonce reader and the framing of messages over
// the WebSocket); the dialogue itself and the operator's decision belong to
// the hub's outlet. Nothing here logs or closes anything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "transport/error.hpp"
#include "transport/noise/codec.hpp"

namespace ombrel_transport::noise {

// The fixed labels of pairing, the same on the hub and every runner.
inline constexpr std::string_view kPairWord = "pair";
inline constexpr std::string_view kPairCommitLabel = "ombrel-pair-commit-v1";
inline constexpr std::string_view kPairCodeLabel = "ombrel-pair-code-v1";
static_assert(kPairWord.size() == 4);
static_assert(kPairCommitLabel.size() == 21);
static_assert(kPairCodeLabel.size() == 19);

using Nonce = std::array<std::uint8_t, 32>;

// "<protocol tag>|pair|<mode>|<id>|<version tag>": a handshake made for
// another mode or id fails.
std::string pair_prologue(std::string_view mode, std::string_view id);

// SHA-256 over the commitment label, the handshake hash and the runner's nonce.
std::array<std::uint8_t, 32> pair_commit(std::span<const std::uint8_t> handshake_hash, const Nonce& runner_nonce);

// The code both ends show: HKDF-SHA-256 (salt the handshake hash, key the
// runner's nonce then the hub's, info the code label) to 8 bytes, read
// big-endian, modulo 1,000,000, written by `code_text`.
std::string pair_code(std::span<const std::uint8_t> handshake_hash, const Nonce& runner_nonce,
                      const Nonce& hub_nonce);

// "ddd-ddd": the thousands and the rest of `number % 1,000,000`, three
// digits each with leading zeros (7,042 → "007-042").
std::string code_text(std::uint64_t number);

}  // namespace ombrel_transport::noise

namespace ombrel_transport::pair {

using Bytes = std::vector<std::uint8_t>;

// The 32 bytes of a JSON object's "nonce" text (64 hex digits, surrounding
// white space allowed); none for anything else.
std::optional<noise::Nonce> nonce_of(const nlohmann::json& value);

// One WebSocket message as the pairing dialogue sees it.
struct Incoming {
  enum class Kind : std::uint8_t {
    Binary,
    Text,
    Ping,
    Pong,
    Close,   // a close message; `detail` holds its reason in debug form
    Ended,   // the stream ended without a close message
    Failed,  // a read error; `detail` holds the WebSocket's text
  };
  Kind kind = Kind::Ended;
  Bytes payload;
  std::string detail;
};

// The pairing connection's WebSocket, seen by these blocks. During pairing
// nothing else reads or writes it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::awaitable<Incoming> next() = 0;
  // One binary message, flushed; the WebSocket's error text on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(Bytes message) = 0;
  // Drops the connection: a pending `next` ends.
  virtual void close() = 0;
};

// The payload of the next binary message; pings and pongs are passed over.
// Fails with "peer closed during the Noise exchange" at the end of the
// stream, "unexpected <kind>(<content>) during the Noise exchange" for any
// other message, or the WebSocket's error.
boost::asio::awaitable<std::expected<Bytes, Error>> recv_frame(Channel& channel);

// `recv_frame` under a deadline: none when `limit` passed first, the channel
// then closed.
boost::asio::awaitable<std::optional<std::expected<Bytes, Error>>> recv_frame_within(
    Channel& channel, std::chrono::steady_clock::duration limit);

// `recv_frame` under a deadline ("pairing: the peer went silent"; the
// channel is closed then), opened with the codec ("noise open") and parsed
// as one JSON value with only white space after it ("pairing: a sealed frame
// is not JSON: <the parser's error>").
boost::asio::awaitable<std::expected<nlohmann::json, Error>> recv_sealed_json(
    Channel& channel, noise::NoiseCodec& codec, std::chrono::steady_clock::duration limit);

// The value as compact JSON, sealed and sent as one binary message.
boost::asio::awaitable<std::expected<void, Error>> send_sealed_json(Channel& channel, noise::NoiseCodec& codec,
                                                                    const nlohmann::json& value);

// The text a log line shows for a transport error: the message, and the
// cause's text after ": " when there is one.
std::string describe(const Error& error);

// The text of the hub's key that the operator reads and gives to a runner's
// setup: the hex text trimmed of white space, ASCII letters in lower case,
// cut into groups of eight (the last may be shorter) joined by "-"; a 32-byte
// key gives 71 characters. The empty text gives itself.
std::string hub_key_text(std::string_view hex);

}  // namespace ombrel_transport::pair
