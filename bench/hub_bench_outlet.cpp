// The outlet's per-connection checks, each beside a reference in one run:
//
//   check_upgrade  a Noise connect upgrade of a registered runner (query,
//                  headers, registry lookup), beside copying its target into
//                  a std::string (the least any request handling does);
//   responder      the responder's reading of an initiator's NKpsk0 message
//                  (psk, e, es: one X25519 derivation, then the tag check,
//                  which fails here since no initiator is built in C++),
//                  beside one X25519 derivation through OpenSSL's EVP;
//   pairing        the hub's side of an NX pairing handshake (the runner's
//                  "-> e" needs no key, so a fresh public key stands for it:
//                  read, reply, hash, codec), beside three X25519
//                  derivations (its two DH operations and the ephemeral
//                  key); `pair_code` and `pair_commit` beside the HKDF and
//                  SHA-256 calls they are made of.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "common/crypto.hpp"
#include "hub/dial_in/upgrade.hpp"
#include "hub/registry.hpp"
#include "transport/noise/handshaker.hpp"
#include "transport/noise/keypair.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/psk.hpp"
#include "transport/pair.hpp"

namespace {

using namespace ombrel_hub_engine;
namespace noise = ombrel_transport::noise;

constexpr std::string_view kTarget = "/?id=r1&mode=connect&ver=1.2.3&inst=abc&provider_id=p1";

void BM_CheckUpgrade(benchmark::State& state) {
  registry::Registry reg("/nonexistent", registry::ClientMap{{"r1", std::string(64, 'a')}});
  const std::optional<std::string> local;
  dial_in::UpgradeContext ctx{.peer_ip = "10.9.9.1",
                              .peer_is_loopback = false,
                              .is_configured = [](std::string_view) { return false; },
                              .registry = &reg,
                              .pending = nullptr,
                              .local_secret = &local,
                              .hub_has_key = true,
                              .key_enrolment_enabled = false};
  const dial_in::UpgradeRequest req{.target = kTarget, .has_origin = false, .authorization = std::nullopt,
                                    .protocols = "ombrel.v1, ombrel.v1.noise"};
  for (auto _ : state) benchmark::DoNotOptimize(dial_in::check_upgrade(req, ctx));
}
BENCHMARK(BM_CheckUpgrade);

void BM_CheckUpgradeReference_CopyTarget(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kTarget);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CheckUpgradeReference_CopyTarget);

void BM_X25519Reference(benchmark::State& state) {
  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  unsigned char out[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, b);
    std::size_t n = sizeof out;
    EVP_PKEY_derive(ctx, out, &n);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}
BENCHMARK(BM_X25519Reference);

void BM_ResponderReadsAMessage(benchmark::State& state) {
  auto pair = noise::generate_static_keypair();
  auto other = noise::generate_static_keypair();
  const auto psk = noise::derive_psk(std::string(64, 'a'), noise::kRunnerLegLabel, "r1");
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(noise::kConnectPrologue.data()),
                                  noise::kConnectPrologue.size());
  // psk, e, es: 32 bytes of ephemeral key, then the 16-byte tag of the empty payload.
  std::vector<std::uint8_t> message(other->public_key.begin(), other->public_key.end());
  message.resize(48, 0);
  for (auto _ : state) {
    auto hs = noise::Handshaker::responder(psk, pair->private_key, prologue);
    benchmark::DoNotOptimize(hs->read_message(message));
  }
}
BENCHMARK(BM_ResponderReadsAMessage);

void BM_PairResponderHandshake(benchmark::State& state) {
  auto pair = noise::generate_static_keypair();
  auto runner = noise::generate_static_keypair();
  const std::string prologue = noise::pair_prologue("request", "r2");
  const auto prologue_bytes = std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size());
  const std::vector<std::uint8_t> hello(runner->public_key.begin(), runner->public_key.end());
  for (auto _ : state) {
    auto hs = noise::Handshaker::pair_responder(std::nullopt, pair->private_key, prologue_bytes);
    if (!hs->read_message(hello)) state.SkipWithError("read");
    benchmark::DoNotOptimize(hs->write_message({}));
    benchmark::DoNotOptimize(hs->handshake_hash());
    benchmark::DoNotOptimize(std::move(*hs).into_codec());
  }
}
BENCHMARK(BM_PairResponderHandshake);

void BM_PairResponderReference_ThreeX25519(benchmark::State& state) {
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  unsigned char out[32];
  for (auto _ : state) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    for (int i = 0; i < 2; ++i) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
      EVP_PKEY_derive_init(ctx);
      EVP_PKEY_derive_set_peer(ctx, b);
      std::size_t n = sizeof out;
      EVP_PKEY_derive(ctx, out, &n);
      EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(a);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(b);
}
BENCHMARK(BM_PairResponderReference_ThreeX25519);

void BM_PairCode(benchmark::State& state) {
  const std::vector<std::uint8_t> h(32, 7);
  noise::Nonce a{}, b{};
  ombrel_config_common::random_fill(a);
  ombrel_config_common::random_fill(b);
  for (auto _ : state) benchmark::DoNotOptimize(noise::pair_code(h, a, b));
}
BENCHMARK(BM_PairCode);

void BM_PairCodeReference_Hkdf(benchmark::State& state) {
  const std::vector<std::uint8_t> h(32, 7);
  std::vector<std::uint8_t> ikm(64, 3);
  const std::string_view info = noise::kPairCodeLabel;
  const auto info_bytes = std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  for (auto _ : state) benchmark::DoNotOptimize(ombrel_config_common::hkdf_sha256(ikm, h, info_bytes, 8));
}
BENCHMARK(BM_PairCodeReference_Hkdf);

void BM_PairCommit(benchmark::State& state) {
  const std::vector<std::uint8_t> h(32, 7);
  noise::Nonce a{};
  ombrel_config_common::random_fill(a);
  for (auto _ : state) benchmark::DoNotOptimize(noise::pair_commit(h, a));
}
BENCHMARK(BM_PairCommit);

}  // namespace
