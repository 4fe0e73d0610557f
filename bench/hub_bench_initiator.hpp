// The runner's side of the outlet's Noise handshakes, for the benchmarks
// that drive the outlet as a runner would: NKpsk0 (connect and verify legs)
// and NX (pairing without a key), one message each way, then the transport
// keys (initiator sends with the first, receives with the second).
//
// Built on the transport package's own primitives; the hub's responder is
// the other end, so a message that does not read on either side fails the
// benchmark rather than passing unnoticed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/noise/labels.hpp"
#include "transport/noise/primitives.hpp"

namespace hub_bench {

namespace nd = ombrel_transport::noise::detail;

class Initiator {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Key32 = nd::Key32;

  // NKpsk0 to the hub's static public key, with the leg's pre-shared key.
  static Initiator nkpsk0(const Key32& psk, std::span<const std::uint8_t> hub_public,
                          std::span<const std::uint8_t> prologue) {
    Initiator i(ombrel_transport::noise::kNKpsk0, prologue);
    i.psk_ = psk;
    std::copy_n(hub_public.begin(), 32, i.rs_.begin());
    i.mix_hash(i.rs_);
    return i;
  }
  // NX: the hub's static key arrives in its reply.
  static Initiator nx(std::span<const std::uint8_t> prologue) {
    return Initiator(ombrel_transport::noise::kNX, prologue);
  }

  // -> [psk,] e [, es], empty payload.
  Bytes write_message() {
    e_ = nd::X25519Key::generate();
    Bytes out(e_->public_key().begin(), e_->public_key().end());
    if (psk_) {
      // The pre-shared key goes first; the ephemeral key is also a key input.
      auto o = nd::hkdf3(ck_, *psk_);
      ck_ = o[0];
      mix_hash(o[1]);
      set_key(o[2]);
    }
    mix_hash(e_->public_key());
    if (psk_) mix_key(e_->public_key());
    if (psk_) mix_key(*e_->dh(rs_));  // es
    encrypt_and_hash({}, out);
    return out;
  }

  // <- e, ee [, s, es], empty payload. False when it does not authenticate.
  bool read_message(std::span<const std::uint8_t> msg) {
    const bool nx = !psk_;
    if (msg.size() != (nx ? 32 + 48 + 16 : 32 + 16)) return false;
    std::array<std::uint8_t, 32> re{};
    std::copy_n(msg.begin(), 32, re.begin());
    mix_hash(re);
    if (psk_) mix_key(re);
    auto ee = e_->dh(re);
    if (!ee) return false;
    mix_key(*ee);
    std::size_t at = 32;
    if (nx) {
      auto s = decrypt_and_hash(msg.subspan(at, 48));
      if (!s) return false;
      std::copy_n(s->begin(), 32, rs_.begin());
      at += 48;
      auto es = e_->dh(rs_);
      if (!es) return false;
      mix_key(*es);
    }
    return decrypt_and_hash(msg.subspan(at)).has_value();
  }

  const Key32& handshake_hash() const { return h_; }
  const Key32& hub_static() const { return rs_; }

  // The transport cipher after the handshake.
  struct Codec {
    std::optional<nd::Aead> send, recv;
    std::uint64_t send_n = 0, recv_n = 0;
    Bytes seal(std::span<const std::uint8_t> plain) {
      Bytes out(plain.size() + nd::kTagLen);
      send->seal(nd::nonce_bytes(send_n++), {}, plain, out.data());
      return out;
    }
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed) {
      if (sealed.size() < nd::kTagLen) return std::nullopt;
      Bytes out(sealed.size() - nd::kTagLen);
      if (!recv->open(nd::nonce_bytes(recv_n++), {}, sealed, out.data())) return std::nullopt;
      return out;
    }
  };
  Codec split() const {
    auto keys = nd::hkdf2(ck_, {});
    return Codec{nd::Aead::make(keys[0], nd::Aead::Direction::seal),
                 nd::Aead::make(keys[1], nd::Aead::Direction::open)};
  }

 private:
  Initiator(std::string_view name, std::span<const std::uint8_t> prologue) {
    if (name.size() <= h_.size()) {
      std::copy(name.begin(), name.end(), h_.begin());
    } else {
      h_ = nd::blake2s({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    }
    ck_ = h_;
    mix_hash(prologue);
  }
  void mix_hash(std::span<const std::uint8_t> d) { h_ = nd::blake2s(h_, d); }
  void set_key(const Key32& k) {
    k_ = k;
    has_k_ = true;
    n_ = 0;
  }
  void mix_key(std::span<const std::uint8_t> ikm) {
    auto o = nd::hkdf2(ck_, ikm);
    ck_ = o[0];
    set_key(o[1]);
  }
  void encrypt_and_hash(std::span<const std::uint8_t> plain, Bytes& out) {
    const std::size_t at = out.size();
    if (!has_k_) {
      out.insert(out.end(), plain.begin(), plain.end());
    } else {
      out.resize(at + plain.size() + nd::kTagLen);
      nd::Aead::make(k_, nd::Aead::Direction::seal)->seal(nd::nonce_bytes(n_++), h_, plain, out.data() + at);
    }
    mix_hash(std::span(out).subspan(at));
  }
  std::optional<Bytes> decrypt_and_hash(std::span<const std::uint8_t> c) {
    Bytes plain;
    if (!has_k_) {
      plain.assign(c.begin(), c.end());
    } else {
      if (c.size() < nd::kTagLen) return std::nullopt;
      plain.resize(c.size() - nd::kTagLen);
      if (!nd::Aead::make(k_, nd::Aead::Direction::open)->open(nd::nonce_bytes(n_++), h_, c, plain.data()))
        return std::nullopt;
    }
    mix_hash(c);
    return plain;
  }

  Key32 h_{}, ck_{}, k_{}, rs_{};
  bool has_k_ = false;
  std::uint64_t n_ = 0;
  std::optional<Key32> psk_;
  std::optional<nd::X25519Key> e_;
};

}  // namespace hub_bench
