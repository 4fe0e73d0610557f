/*
 * Runs the responder's side of a two-message Noise handshake and turns the result into a
 * NoiseCodec. A factory seeds the state from the pattern name, the prologue and the keys; then
 * read_message, write_message and into_codec must follow in that order, which the step field
 * enforces. Both messages feed a running hash and a chaining key, so the two sides reach the same
 * transport keys only if they saw the same bytes and hold matching secrets. An error once a
 * message is being processed ends the handshake for good.
 */
#include "transport/noise/handshaker.hpp"

#include <algorithm>
#include <string_view>

#include "transport/noise/codec_state.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/primitives.hpp"

namespace ombrel_transport::noise {
namespace {

using detail::Key32;
using detail::X25519Key;

constexpr std::string_view kReadError = "noise handshake read";
constexpr std::string_view kWriteError = "noise handshake write";
constexpr std::string_view kFinishError = "noise into_transport_mode (handshake not finished?)";
constexpr std::size_t kDhLen = 32;

// NKpsk0 is for an initiator that already knows our static key; the NX patterns send that key in
// the reply. The psk0 ones also mix in a pre-shared key first.
enum class Pattern { NKpsk0, NX, NXpsk0 };
// The normal path is read, write, done; failed has no way out.
enum class Step { read, write, done, failed };

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The protocol name as the handshake's first hash: names longer than the
// hash are hashed, shorter ones zero-padded. The same for every handshake of
// a pattern, so worked out once.
Key32 initial_hash_of(std::string_view name) {
  Key32 h{};
  if (name.size() <= h.size()) {
    std::copy(name.begin(), name.end(), h.begin());
  } else {
    h = detail::blake2s(bytes_of(name));
  }
  return h;
}

const Key32& initial_hash(Pattern pattern) {
  // All three are computed on the first call and shared by later handshakes.
  static const Key32 nkpsk0 = initial_hash_of(kNKpsk0);
  static const Key32 nx = initial_hash_of(kNX);
  static const Key32 nxpsk0 = initial_hash_of(kNXpsk0);
  return pattern == Pattern::NKpsk0 ? nkpsk0 : pattern == Pattern::NX ? nx : nxpsk0;
}

}  // namespace

// The symmetric state and the keys of one handshake in progress.
struct Handshaker::State {
  Pattern pattern = Pattern::NX;
  Step step = Step::read;
  // The chaining key: each key input is folded into it, and the transport keys are derived from it
  // at the end.
  Key32 ck{};
  // The running hash of the handshake so far, also used as associated data, so a changed earlier
  // byte makes later decryption fail.
  Key32 h{};
  Key32 k{};  // the handshake cipher's key, once MixKey gave one
  bool has_k = false;
  // The nonce counter for k; it restarts at 0 whenever k is replaced.
  std::uint64_t n = 0;
  std::optional<Psk> psk;
  std::shared_ptr<const X25519Key> s;
  std::optional<X25519Key> e;
  // When set, the next write_message uses it in place of a generated ephemeral key.
  std::optional<X25519Key> fixed_e;
  // The initiator's ephemeral key, kept as raw bytes for hashing and, in re_key, in the form the
  // key agreement takes.
  Key32 re{};
  std::optional<detail::X25519Public> re_key;

  static std::expected<std::unique_ptr<State>, Error> build(
      Pattern pattern, const std::optional<Psk>& psk, std::span<const std::uint8_t> static_private,
      std::span<const std::uint8_t> prologue, std::string_view context);

  // Runs on each way out, including a failed build, because the state is held by a unique_ptr. re
  // is a public value and is not wiped.
  ~State() {
    detail::wipe(ck);
    detail::wipe(h);
    detail::wipe(k);
    if (psk) detail::wipe(*psk);
  }

  bool psk_mode() const { return pattern != Pattern::NX; }

  void mix_hash(std::span<const std::uint8_t> data) { h = detail::blake2s(h, data); }

  // Derives a new chaining key and a new cipher key from the old chaining key and the input.
  // Resetting n is right only because k changes with it.
  void mix_key(std::span<const std::uint8_t> ikm) {
    auto out = detail::hkdf2(ck, ikm);
    ck = out[0];
    k = out[1];
    has_k = true;
    n = 0;
    detail::wipe(out[0]);
    detail::wipe(out[1]);
  }

  // Like mix_key, but the middle output goes into the hash, which ties the pre-shared key to the
  // transcript as well as to the keys.
  void mix_key_and_hash(std::span<const std::uint8_t> ikm) {
    auto out = detail::hkdf3(ck, ikm);
    ck = out[0];
    mix_hash(out[1]);
    k = out[2];
    has_k = true;
    n = 0;
    for (auto& o : out) detail::wipe(o);
  }

  // Appends the ciphertext of `plain` (or `plain` itself before any key) to
  // `out` and mixes it into the hash.
  bool encrypt_and_hash(std::span<const std::uint8_t> plain, Bytes& out) {
    // The start of this part, as out may already hold earlier parts of the message and only the
    // new bytes are to be hashed.
    const std::size_t at = out.size();
    if (!has_k) {
      out.insert(out.end(), plain.begin(), plain.end());
    } else {
      if (n == UINT64_MAX) return false;
      out.resize(at + plain.size() + detail::kTagLen);
      auto aead = detail::Aead::make(k, detail::Aead::Direction::seal);
      if (!aead || !aead->seal(detail::nonce_bytes(n), h, plain, out.data() + at)) return false;
      ++n;
    }
    // The hash is updated after sealing: the cipher needs the value from before this part as
    // associated data, which is what the peer has when it opens it.
    mix_hash(std::span(out).subspan(at));
    return true;
  }

  // The plaintext of `cipher`, mixing `cipher` into the hash; none when it
  // does not authenticate.
  std::optional<Bytes> decrypt_and_hash(std::span<const std::uint8_t> cipher) {
    Bytes plain;
    // In plain NX the first message arrives before any key exists, so its payload is returned as
    // received, with nothing authenticated.
    if (!has_k) {
      plain.assign(cipher.begin(), cipher.end());
    } else {
      if (cipher.size() < detail::kTagLen || n == UINT64_MAX) return std::nullopt;
      plain.resize(cipher.size() - detail::kTagLen);
      auto aead = detail::Aead::make(k, detail::Aead::Direction::open);
      if (!aead || !aead->open(detail::nonce_bytes(n), h, cipher, plain.data())) return std::nullopt;
      ++n;
    }
    // The ciphertext is hashed, not the plaintext, to match the sender. A failed open returns
    // earlier and leaves the hash as it was.
    mix_hash(cipher);
    return plain;
  }

  // Fails when no usable peer key was read or the key agreement gives no result; the chaining key
  // is then unchanged.
  bool dh_into_key(const X25519Key& mine) {
    auto shared = re_key ? mine.dh(*re_key) : std::nullopt;
    if (!shared) return false;
    mix_key(*shared);
    detail::wipe(*shared);
    return true;
  }
};

Handshaker::Handshaker(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Handshaker::Handshaker(Handshaker&&) noexcept = default;
Handshaker& Handshaker::operator=(Handshaker&&) noexcept = default;
Handshaker::~Handshaker() = default;

std::expected<std::unique_ptr<Handshaker::State>, Error> Handshaker::State::build(
    Pattern pattern, const std::optional<Psk>& psk, std::span<const std::uint8_t> static_private,
    std::span<const std::uint8_t> prologue, std::string_view context) {
  auto st = std::make_unique<State>();
  st->pattern = pattern;
  st->psk = psk;
  st->s = X25519Key::shared_from_private(static_private);
  if (!st->s) return std::unexpected(fail(context, Cause::bad_key));

  // The hash and the chaining key start out equal, then part as the prologue is mixed in. An empty
  // prologue is mixed too and still changes the hash, so both sides must do this step.
  st->h = initial_hash(pattern);
  st->ck = st->h;
  st->mix_hash(prologue);
  // NK's pre-message: the responder's static key, which the initiator
  // already holds.
  if (pattern == Pattern::NKpsk0) st->mix_hash(st->s->public_key());
  return st;
}

std::expected<Handshaker, Error> Handshaker::responder(const Psk& psk,
                                                       std::span<const std::uint8_t> static_private,
                                                       std::span<const std::uint8_t> prologue) {
  auto st = State::build(Pattern::NKpsk0, psk, static_private, prologue, "noise build_responder");
  if (!st) return std::unexpected(std::move(st.error()));
  return Handshaker(std::move(*st));
}

std::expected<Handshaker, Error> Handshaker::pair_responder(
    const std::optional<Psk>& psk, std::span<const std::uint8_t> static_private,
    std::span<const std::uint8_t> prologue) {
  // The presence of a pre-shared key picks the pattern, so psk_mode() is true only when psk holds
  // a value and read_message can dereference it.
  auto st = State::build(psk ? Pattern::NXpsk0 : Pattern::NX, psk, static_private, prologue,
                  "noise pairing build_responder");
  if (!st) return std::unexpected(std::move(st.error()));
  return Handshaker(std::move(*st));
}

// Has to be called before write_message. A refused key returns false and leaves none fixed, so a
// random one would be generated.
bool Handshaker::fix_ephemeral(std::span<const std::uint8_t> priv) {
  if (!state_) return false;
  state_->fixed_e = X25519Key::from_private(priv);
  return state_->fixed_e.has_value();
}

std::expected<Bytes, Error> Handshaker::read_message(std::span<const std::uint8_t> message) {
  if (!state_ || state_->step != Step::read) return std::unexpected(fail(kReadError, Cause::wrong_step));
  State& st = *state_;
  // Set before the size checks, so even a message of the wrong length ends the handshake. A call
  // at the wrong step returns above and changes nothing.
  st.step = Step::failed;  // until the message went through
  if (message.size() > kNoiseMessageMax) return std::unexpected(fail(kReadError, Cause::message_too_long));
  if (message.size() < kDhLen) return std::unexpected(fail(kReadError, Cause::message_too_short));

  // psk (position 0): the pre-shared key goes in before anything else.
  if (st.psk_mode()) st.mix_key_and_hash(*st.psk);
  // e: the initiator's ephemeral key; in psk handshakes it is also a key
  // input, so a later encryption depends on it.
  std::copy_n(message.begin(), kDhLen, st.re.begin());
  st.mix_hash(st.re);
  // A key that cannot be used shows up in the key agreement: in this call for NKpsk0, only in
  // write_message for the NX patterns.
  st.re_key = detail::X25519Public::from_bytes(st.re);
  if (st.psk_mode()) st.mix_key(st.re);
  // es (NK): our static key with the initiator's ephemeral.
  if (st.pattern == Pattern::NKpsk0 && !st.dh_into_key(*st.s))
    return std::unexpected(fail(kReadError, Cause::bad_key));

  // What follows the 32 key bytes. Under a psk pattern it needs at least a 16-byte tag, so a
  // 40-byte message passes the length check but fails here.
  auto payload = st.decrypt_and_hash(message.subspan(kDhLen));
  if (!payload) return std::unexpected(fail(kReadError, Cause::authentication));
  st.step = Step::write;
  return std::move(*payload);
}

std::expected<Bytes, Error> Handshaker::write_message(std::span<const std::uint8_t> payload) {
  if (!state_ || state_->step != Step::write) return std::unexpected(fail(kWriteError, Cause::wrong_step));
  State& st = *state_;
  const bool sends_static = st.pattern != Pattern::NKpsk0;
  // e, then s encrypted with its tag for NX, then the payload and its tag.
  const std::size_t size =
      kDhLen + (sends_static ? kDhLen + detail::kTagLen : 0) + payload.size() + detail::kTagLen;
  // Checked before the step changes, so the caller can try again with a shorter payload. With an
  // empty payload the size is 48 for NKpsk0 and 96 for the NX patterns.
  if (size > kNoiseMessageMax) return std::unexpected(fail(kWriteError, Cause::message_too_long));
  st.step = Step::failed;

  Bytes out;
  out.reserve(size);
  // e
  if (st.fixed_e) {
    // A moved-from optional still counts as holding a value, hence the reset; the fixed key serves
    // one message.
    st.e = std::move(st.fixed_e);
    st.fixed_e.reset();
  } else {
    st.e = X25519Key::generate();
  }
  if (!st.e) return std::unexpected(fail(kWriteError, Cause::crypto_library));
  const Key32& e_pub = st.e->public_key();
  out.insert(out.end(), e_pub.begin(), e_pub.end());
  // The order from here on must mirror the initiator's reading order, since each step changes the
  // hash or the key the next one uses.
  st.mix_hash(e_pub);
  if (st.psk_mode()) st.mix_key(e_pub);
  // ee
  if (!st.dh_into_key(*st.e)) return std::unexpected(fail(kWriteError, Cause::bad_key));
  if (sends_static) {
    // s, es
    if (!st.encrypt_and_hash(st.s->public_key(), out))
      return std::unexpected(fail(kWriteError, Cause::crypto_library));
    // Mixed in after our static key was encrypted, so that key travels under the ephemeral
    // agreement, while the payload also depends on our static private key.
    if (!st.dh_into_key(*st.s)) return std::unexpected(fail(kWriteError, Cause::bad_key));
  }
  if (!st.encrypt_and_hash(payload, out)) return std::unexpected(fail(kWriteError, Cause::crypto_library));
  st.e.reset();
  st.step = Step::done;
  return out;
}

// Final once write_message has succeeded. Take it before into_codec, which drops the state and
// leaves this empty.
Bytes Handshaker::handshake_hash() const {
  if (!state_) return {};
  return Bytes(state_->h.begin(), state_->h.end());
}

std::expected<NoiseCodec, Error> Handshaker::into_codec() && {
  if (!state_ || state_->step != Step::done)
    return std::unexpected(fail(kFinishError, Cause::wrong_step));
  // Split: the first key carries initiator to responder, the second
  // responder to initiator.
  auto keys = detail::hkdf2(state_->ck, {});
  auto cs = std::make_unique<NoiseCodec::State>();
  // As responder we receive with the first key and send with the second; swapping them would make
  // both directions fail to open.
  cs->recv = detail::Aead::make(keys[0], detail::Aead::Direction::open);
  cs->send = detail::Aead::make(keys[1], detail::Aead::Direction::seal);
  detail::wipe(keys[0]);
  detail::wipe(keys[1]);
  // The handshake is used up even if making a cipher failed, and its secrets are wiped with the
  // state.
  state_.reset();
  if (!cs->recv || !cs->send) return std::unexpected(fail(kFinishError, Cause::crypto_library));
  return NoiseCodec(std::move(cs));
}

}  // namespace ombrel_transport::noise
