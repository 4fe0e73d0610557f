/*
 * Ties a six-digit pairing code to one Noise handshake and moves the pairing messages over a
 * channel. Raw handshake frames arrive through recv_frame; once a codec exists, JSON leaves
 * through send_sealed_json and arrives through recv_sealed_json, which adds a deadline, decryption
 * and strict parsing to the same receive loop. nonce_of extracts a nonce from a parsed value in
 * the form pair_commit and pair_code take. Failures travel as Error values, which describe turns
 * into text.
 */
#include "transport/pair.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/json_unique.hpp"
#include "common/text.hpp"
#include "transport/hex.hpp"
#include "transport/noise/labels.hpp"

namespace ombrel_transport::noise {

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Noise mixes the prologue into the handshake hash, so peers that disagree on mode or id fail
// authentication.
std::string pair_prologue(std::string_view mode, std::string_view id) {
  return fmt::format("{}|{}|{}|{}|{}", kProtocolTag, kPairWord, mode, id, kVersionTag);
}

// The parts are joined without separators, so a verifier must rebuild them in this order.
// Including the handshake hash makes a commitment from one handshake useless in another.
std::array<std::uint8_t, 32> pair_commit(std::span<const std::uint8_t> handshake_hash, const Nonce& runner_nonce) {
  Bytes input;
  input.reserve(kPairCommitLabel.size() + handshake_hash.size() + runner_nonce.size());
  input.insert(input.end(), kPairCommitLabel.begin(), kPairCommitLabel.end());
  input.insert(input.end(), handshake_hash.begin(), handshake_hash.end());
  input.insert(input.end(), runner_nonce.begin(), runner_nonce.end());
  return ombrel_config_common::sha256(input);
}

std::string code_text(std::uint64_t number) {
  // Leading zeros are kept: 1000042 reduces to 42 and prints as 000-042.
  const std::uint64_t n = number % 1'000'000;
  return fmt::format("{:03}-{:03}", n / 1000, n % 1000);
}

std::string pair_code(std::span<const std::uint8_t> handshake_hash, const Nonce& runner_nonce,
                      const Nonce& hub_nonce) {
  // Runner first, hub second: swapped halves give a different code, so both sides must keep this
  // order.
  std::array<std::uint8_t, 64> ikm{};
  std::copy(runner_nonce.begin(), runner_nonce.end(), ikm.begin());
  std::copy(hub_nonce.begin(), hub_nonce.end(), ikm.begin() + 32);
  const auto okm = ombrel_config_common::hkdf_sha256(ikm, handshake_hash, as_bytes(kPairCodeLabel), 8);
  std::uint64_t number = 0;
  // Big-endian, filling the 64 bits exactly; so wide a range leaves the later modulo a million
  // almost unbiased.
  for (const std::uint8_t b : okm) number = number << 8 | b;
  return code_text(number);
}

}  // namespace ombrel_transport::noise

namespace ombrel_transport::pair {

namespace asio = boost::asio;

std::optional<noise::Nonce> nonce_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("nonce");
  // get_ref throws on a value that is not a string, so the type test must come first.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto bytes = decode_hex(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  noise::Nonce out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

namespace {

Error plain(std::string text) { return Error{std::move(text), {}}; }

// The debug form of a message's content: printable ASCII as is, the rest
// escaped, at most 64 bytes shown.
std::string shown(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  // The cap counts input bytes; escaped as \xNN, each can take four characters of output.
  const std::size_t n = std::min<std::size_t>(bytes.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (bytes.size() > n) out += "...";
  return out + "\"";
}

}  // namespace

asio::awaitable<std::expected<Bytes, Error>> recv_frame(Channel& channel) {
  for (;;) {
    Incoming m = co_await channel.next();
    switch (m.kind) {
      case Incoming::Kind::Ping:
      case Incoming::Kind::Pong: continue;
      case Incoming::Kind::Binary: co_return std::move(m.payload);
      case Incoming::Kind::Ended: co_return std::unexpected(plain("peer closed during the Noise exchange"));
      case Incoming::Kind::Failed: co_return std::unexpected(plain(std::move(m.detail)));
      case Incoming::Kind::Text:
        co_return std::unexpected(plain(fmt::format("unexpected Text({}) during the Noise exchange", shown(m.payload))));
      case Incoming::Kind::Close:
        co_return std::unexpected(plain(fmt::format("unexpected Close({}) during the Noise exchange", m.detail)));
    }
  }
}

asio::awaitable<std::optional<std::expected<Bytes, Error>>> recv_frame_within(
    Channel& channel, std::chrono::steady_clock::duration limit) {
  struct Deadline {
    bool done = false;
    bool fired = false;
  };
  // Shared with the timer handler, which may run after this coroutine has finished: cancel cannot
  // recall a handler already queued, so done keeps it from touching a channel that may be gone.
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(channel.executor());
  // One timer spans the whole receive loop, so pings and pongs do not extend the limit.
  timer.expires_after(limit);
  // On the channel's executor, as this task: `done` tells a late run apart.
  timer.async_wait([deadline, ch = &channel](boost::system::error_code ec) {
    if (ec || deadline->done) return;
    deadline->fired = true;
    ch->close();
  });
  auto frame = co_await recv_frame(channel);
  deadline->done = true;
  timer.cancel();
  // Tested before the frame is looked at, so a timeout is reported as nullopt and not as the error
  // that closing the channel causes. The channel is closed by then and cannot be reused.
  if (deadline->fired) co_return std::nullopt;
  co_return frame;
}

asio::awaitable<std::expected<nlohmann::json, Error>> recv_sealed_json(Channel& channel, noise::NoiseCodec& codec,
                                                                       std::chrono::steady_clock::duration limit) {
  auto within = co_await recv_frame_within(channel, limit);
  if (!within) co_return std::unexpected(plain("pairing: the peer went silent"));
  auto& frame = *within;
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto opened = codec.open(*frame);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // An object that names a key twice is no message: which of the two would
  // count is the reader's guess.
  auto value = ombrel_config_common::parse_json_unique_keys(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!value) co_return std::unexpected(plain(fmt::format("pairing: a sealed frame is not JSON: {}", value.error())));
  co_return std::move(*value);
}

asio::awaitable<std::expected<void, Error>> send_sealed_json(Channel& channel, noise::NoiseCodec& codec,
                                                             const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw out of the coroutine.
  auto sealed = codec.seal(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto sent = co_await channel.send(std::move(*sealed));
  if (!sent) co_return std::unexpected(plain(std::move(sent.error())));
  co_return std::expected<void, Error>{};
}

std::string describe(const Error& error) {
  // Errors built by plain have an empty cause and print as the message alone.
  if (!error.cause) return error.message;
  const std::string cause = error.cause.message();
  // Some errors carry their cause's text in the message already.
  if (error.message.ends_with(cause)) return error.message;
  return error.message + ": " + cause;
}

std::string hub_key_text(std::string_view hex) {
  const std::string_view t = ombrel_config_common::trim(hex);
  std::string out;
  out.reserve(t.size() + t.size() / 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A dash goes before every eighth character except the first, so AABBCCDDEE becomes
    // aabbccdd-ee. Characters are not checked to be hex.
    if (i > 0 && i % 8 == 0) out += '-';
    const char c = t[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace ombrel_transport::pair
