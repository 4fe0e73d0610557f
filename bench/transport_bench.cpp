// Side-by-side costs of the Noise layer against bare OpenSSL:
//   - seal and open of 16 KiB frames by NoiseCodec against EVP
//     ChaCha20-Poly1305 encryption and decryption of the same bytes with a
//     keyed context reused (the least work the cipher needs: no allocation);
//   - one NKpsk0 responder handshake (build from the raw static key, read
//     the initiator's message, write the reply, split) against the bare
//     X25519 work it contains: one key generation and two derivations.
// Compare with `openssl speed -evp chacha20-poly1305 -bytes 16384`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/crypto.hpp"
#include "transport/noise/codec_state.hpp"
#include "transport/noise/handshaker.hpp"

namespace ombrel_transport::noise {
// The benchmark's seam: rewinds a codec so one sealed frame opens again.
struct TestSeam {
  static void rewind(NoiseCodec& c) { c.state_->recv_n = 0; }
  static std::pair<NoiseCodec, NoiseCodec> facing_pair(const detail::Key32& a, const detail::Key32& b) {
    auto make = [](const detail::Key32& send, const detail::Key32& recv) {
      auto st = std::make_unique<NoiseCodec::State>();
      st->send = detail::Aead::make(send, detail::Aead::Direction::seal);
      st->recv = detail::Aead::make(recv, detail::Aead::Direction::open);
      return NoiseCodec(std::move(st));
    };
    return {make(a, b), make(b, a)};
  }
};
}  // namespace ombrel_transport::noise

namespace {

using namespace ombrel_transport::noise;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = 16 * 1024;

Bytes unhex(const char* s) { return ombrel_config_common::hex_decode(s).value(); }

detail::Key32 key_of(std::uint8_t fill) {
  detail::Key32 k;
  k.fill(fill);
  return k;
}

struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void BM_Seal16KiB(benchmark::State& state) {
  auto [ours, peer] = TestSeam::facing_pair(key_of(1), key_of(2));
  const Bytes plain(kFrame, 0x61);
  for (auto _ : state) {
    auto sealed = ours.seal(plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Seal16KiB);

void BM_BareEvpEncrypt16KiB(benchmark::State& state) {
  const auto key = key_of(1);
  EvpCtx c;
  EVP_EncryptInit_ex2(c.ctx, EVP_chacha20_poly1305(), key.data(), nullptr, nullptr);
  const Bytes plain(kFrame, 0x61);
  Bytes out(kFrame + 16);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = detail::nonce_bytes(counter++);
    int len = 0;
    EVP_EncryptInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), nullptr);
    EVP_EncryptUpdate(c.ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c.ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kFrame);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_BareEvpEncrypt16KiB);

void BM_Open16KiB(benchmark::State& state) {
  auto [ours, peer] = TestSeam::facing_pair(key_of(1), key_of(2));
  const Bytes sealed = peer.seal(Bytes(kFrame, 0x61)).value();
  for (auto _ : state) {
    TestSeam::rewind(ours);
    auto plain = ours.open(sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Open16KiB);

void BM_BareEvpDecrypt16KiB(benchmark::State& state) {
  const auto key = key_of(2);
  auto [ours, peer] = TestSeam::facing_pair(key_of(1), key);
  const Bytes sealed = peer.seal(Bytes(kFrame, 0x61)).value();
  EvpCtx c;
  EVP_DecryptInit_ex2(c.ctx, EVP_chacha20_poly1305(), key.data(), nullptr, nullptr);
  Bytes out(kFrame);
  const auto nonce = detail::nonce_bytes(0);
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), nullptr);
    EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(kFrame));
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + kFrame));
    if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) != 1) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_BareEvpDecrypt16KiB);

// The public NKpsk0 vector's responder inputs and the initiator's first message.
const Bytes kStatic = unhex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
const Bytes kPsk = unhex("54686973206973206d7920417573747269616e20706572737065637469766521");
const Bytes kPrologue = unhex("4a6f686e2047616c74");
const Bytes kFirst = unhex(
    "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794427635ede06947b2d3acd77a3678"
    "8aaaf17e9f5a8ac252e560fb421ba161a2cf8");

void BM_NKpsk0ResponderHandshake(benchmark::State& state) {
  Psk psk;
  std::copy(kPsk.begin(), kPsk.end(), psk.begin());
  for (auto _ : state) {
    auto hs = Handshaker::responder(psk, kStatic, kPrologue);
    if (!hs || !hs->read_message(kFirst) || !hs->write_message({})) state.SkipWithError("handshake failed");
    auto codec = std::move(*hs).into_codec();
    benchmark::DoNotOptimize(codec->sending_counter());
  }
}
BENCHMARK(BM_NKpsk0ResponderHandshake);

// The X25519 work inside that handshake: a fresh ephemeral key and the two
// derivations (es with the static key, ee with the ephemeral one).
void BM_BareX25519OneKeygenTwoDerivations(benchmark::State& state) {
  EVP_PKEY* s = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kStatic.data(), 32);
  const Bytes re(kFirst.begin(), kFirst.begin() + 32);
  auto derive = [](EVP_PKEY* mine, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    std::uint8_t out[32];
    std::size_t len = sizeof out;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out, &len);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  };
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
  EVP_PKEY_keygen_init(gen);
  for (auto _ : state) {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, re.data(), 32);
    derive(s, peer);
    EVP_PKEY* e = nullptr;
    EVP_PKEY_generate(gen, &e);
    derive(e, peer);
    EVP_PKEY_free(e);
    EVP_PKEY_free(peer);
  }
  EVP_PKEY_CTX_free(gen);
  EVP_PKEY_free(s);
}
BENCHMARK(BM_BareX25519OneKeygenTwoDerivations);

// For reference: loading a static key from its 32 raw bytes computes its
// public key, one more scalar multiplication. The handshaker keeps the last
// static key it loaded, so the hub pays this once, not per handshake.
void BM_BareX25519StaticKeyLoad(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* s = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kStatic.data(), 32);
    benchmark::DoNotOptimize(s);
    EVP_PKEY_free(s);
  }
}
BENCHMARK(BM_BareX25519StaticKeyLoad);

}  // namespace
