// The outlet's upgrade checks, cleaning and admission limits, and the mDNS
// host label and TXT strings; the outlet over sockets is in app_e2e_test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/dial_in/admission.hpp"
#include "hub/dial_in/upgrade.hpp"
#include "hub/discovery.hpp"
#include "hub/registry.hpp"

namespace {

using namespace ombrel_hub_engine;
using dial_in::DialInMode;

// Table rows become an upgrade request and context in `run`, and `check_upgrade` returns either a
// refusal or an acceptance, with a separate flag telling whether Noise was chosen. No socket is
// opened: peer address, hub key and enrolment switch are plain values in the row. The later tests
// call the text cleaners, the admission counter and the mDNS string builders directly. Admission
// is the one part with state across calls, since each slot counts for as long as it is held.
constexpr std::string_view kNoise = "ombrel.v1, ombrel.v1.noise";

struct Peer {
  std::string ip = "127.0.0.1";
  bool has_key = true;
  bool enrol = false;
};

// One request with its expected verdict. For a refusal `text` is the exact refusal message; for an
// acceptance it is the secret the leg must use, empty when the client has none yet.
struct Row {
  std::string target;
  std::optional<std::string> auth;
  std::optional<std::string> protocols;
  bool origin = false;
  Peer peer;
  unsigned status;  // 0: accepted
  std::string text;
  bool noise = false;
};

// Only client r1 with secret s1 is registered, only the id cfg counts as configured, and the local
// secret is L, so r2 stands for an unknown client. The registry and the secret are static because
// the context holds pointers to them, and the rows share them.
dial_in::UpgradeVerdict run(const Row& r) {
  static registry::Registry reg("/nonexistent/hub-registry.toml", registry::ClientMap{{"r1", "s1"}});
  static const std::optional<std::string> local_secret = "L";
  dial_in::UpgradeContext ctx{.peer_ip = r.peer.ip,
                              .peer_is_loopback = dial_in::is_loopback_ip(r.peer.ip),
                              .is_configured = [](std::string_view id) { return id == "cfg"; },
                              .registry = &reg,
                              .pending = nullptr,
                              .local_secret = &local_secret,
                              .hub_has_key = r.peer.has_key,
                              .key_enrolment_enabled = r.peer.enrol};
  dial_in::UpgradeRequest req{.target = r.target,
                              .has_origin = r.origin,
                              .authorization = r.auth,
                              .protocols = r.protocols};
  return dial_in::check_upgrade(req, ctx);
}

TEST(DialInUpgrade, RefusalsAndAcceptances) {
  const Peer remote{.ip = "10.9.9.1"};
  const Peer remote_keyless{.ip = "10.9.9.1", .has_key = false};
  // Several rows break more than one rule, so they also fix the order of the checks. The first has
  // the right bearer secret and still fails on its origin. An offer of Noise is not counted as
  // chosen when the id or mode is refused, yet it is when the refusal comes later, as with
  // "unknown client". Among the accepted rows, the last of two ids wins, "ombrel.v1.noisy" is no
  // match for the Noise token, and a loopback peer with a bearer secret gets a plain leg from a
  // hub without a key.
  const std::vector<Row> rows = {
      {"/?id=r1&mode=connect", "Bearer s1", {}, true, {}, 403, "origin not allowed"},
      {"/?mode=connect", {}, {}, false, {}, 400, "missing id"},
      {"/?id&mode=connect", {}, {}, false, {}, 400, "missing id"},
      {"/?id=" + std::string(65, 'a') + "&mode=connect", {}, {}, false, {}, 400,
       "invalid id (allowed: A-Za-z0-9._-, max 64)"},
      {"/?id=a%20b&mode=connect", {}, {}, false, {}, 400, "invalid id (allowed: A-Za-z0-9._-, max 64)"},
      {"/?id=cfg&mode=connect", {}, {}, false, {}, 403, "id collides with a configured runner"},
      {"/?id=local&mode=request", {}, std::string(kNoise), false, {}, 403, "reserved id"},
      {"/?id=local&mode=connect", "Bearer L", {}, false, remote, 403, "reserved id"},
      {"/?id=r1", {}, std::string(kNoise), false, {}, 400, "mode must be enroll|request|request-client|connect|verify"},
      {"/?id=r1&mode=other", {}, {}, false, {}, 400, "mode must be enroll|request|request-client|connect|verify"},
      {"/?id=r1&mode=request-client", {}, {}, false, {}, 403,
       "client enrollment is disabled until a client exists (#303)"},
      {"/?id=r2&mode=enroll", {}, {}, false, {}, 426, "update ombrel-runner to pair with this hub"},
      {"/?id=r2&mode=request", {}, std::string(kNoise), false, {.has_key = false}, 503,
       "the hub has no Noise key; see its log"},
      {"/?id=r2&mode=enroll", {}, std::string(kNoise), false, {}, 403,
       "key enrollment disabled — use mode=request (approval)", true},
      {"/?id=r2&mode=connect", {}, std::string(kNoise), false, {}, 401, "unknown client", true},
      {"/?id=r1&mode=connect", "Bearer s2", {}, false, {}, 401, "bad client secret"},
      {"/?id=r1&mode=connect", "Bearer s1\x80", {}, false, {}, 401, "bad client secret"},
      // Plain legs stay on this machine: a bearer secret never crosses a network in clear.
      {"/?id=r1&mode=connect", "Bearer s1", {}, false, remote, 426, "update ombrel-runner to pair with this hub"},
      {"/?id=r1&mode=verify", "Bearer s1", {}, false, remote, 426, "update ombrel-runner to pair with this hub"},
      // A remote runner that offers Noise to a hub without its key: the key is what is missing.
      {"/?id=r1&mode=connect", {}, std::string(kNoise), false, remote_keyless, 503,
       "the hub has no Noise key; see its log"},
      {"/?id=r1&mode=verify", "Bearer s1", std::string(kNoise), false, remote_keyless, 503,
       "the hub has no Noise key; see its log"},
      {"/?id=r1&mode=connect", "Bearer s1", {}, false, remote_keyless, 426,
       "update ombrel-runner to pair with this hub"},
      // Accepted.
      {"/?id=r1&mode=connect", "Bearer s1", {}, false, {}, 0, "s1"},
      {"/?id=r1&mode=connect", {}, " ombrel.v1.noise ", false, remote, 0, "s1", true},
      {"/?id=local&mode=verify", "Bearer L", {}, false, {.ip = "::ffff:127.0.0.9"}, 0, "L"},
      {"/?id=local&mode=connect", {}, std::string(kNoise), false, {}, 0, "L", true},
      {"/?id=r2&mode=enroll", {}, std::string(kNoise), false, {.enrol = true}, 0, "", true},
      {"/?id=r2&mode=request", {}, std::string(kNoise), false, remote, 0, "", true},
      {"/?id=x&id=r1&mode=connect", "Bearer s1", "ombrel.v1.noisy", false, {}, 0, "s1"},
      {"/?id=r1&mode=connect", "Bearer s1", std::string(kNoise), false, {.has_key = false}, 0, "s1"},
  };
  for (const auto& r : rows) {
    // Several rows share a target, so the trace narrows a failure to a few rows; the compared
    // status and text tell them apart.
    SCOPED_TRACE(r.target);
    const auto v = run(r);
    // Checked for refusals too, since a request can be refused after Noise was chosen.
    EXPECT_EQ(v.noise_chosen, r.noise);
    if (r.status) {
      const auto* refusal = std::get_if<dial_in::Refusal>(&v.result);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->status, r.status);
      EXPECT_EQ(refusal->text, r.text);
    } else {
      const auto* ok = std::get_if<dial_in::Accepted>(&v.result);
      ASSERT_NE(ok, nullptr);
      // Noise rows send no Authorization header, so their s1 or L comes from the registry or the
      // local secret and not from the request.
      EXPECT_EQ(ok->leg_secret, r.text);
    }
  }
}

TEST(DialInUpgrade, ConnectCarriesCleanedTexts) {
  // The query values are not percent-decoded. In `ver` the characters +, % and ! are dropped and
  // the digits 20 stay, which turns "build%207!" into "build207", while `inst` keeps "%20" whole.
  // The status and text given here are not compared.
  const auto v = run({"/?id=r1&mode=connect&ver=1.2.3-beta+build%207!&inst=i%20x&provider_id=p_1!x", "Bearer s1",
                      {}, false, {}, 0, ""});
  // `std::get` throws on a refusal, so the test fails here instead of reading a wrong alternative.
  const auto& ok = std::get<dial_in::Accepted>(v.result);
  EXPECT_EQ(ok.outcome.mode, DialInMode::connect);
  EXPECT_EQ(ok.outcome.ver, "1.2.3-betabuild207");
  EXPECT_EQ(ok.outcome.inst, "i%20x");
  EXPECT_EQ(ok.outcome.provider_id, "p_1x");
  const auto verify = run({"/?id=r1&mode=verify&ver=9", "Bearer s1", {}, false, {}, 0, ""});
  // A verify leg is accepted but its version is not carried over: ver=9 comes out empty.
  EXPECT_EQ(std::get<dial_in::Accepted>(verify.result).outcome.ver, "");
}

TEST(DialInUpgrade, Cleaning) {
  EXPECT_EQ(dial_in::clean_version("1.2.3-beta+build 7!"), "1.2.3-betabuild7");
  // The version is cut at 32 characters, and the provider id below at 64, which removes the
  // trailing x.
  EXPECT_EQ(dial_in::clean_version(std::string(40, '1')), std::string(32, '1'));
  EXPECT_EQ(dial_in::clean_provider_id(std::string(70, 'p') + "x"), std::string(64, 'p'));
  // Tab, DEL and the two-byte control character U+0085 are removed before the limit applies, and
  // the limit counts code points, not bytes. What remains is a, b, c, é and 😀, five in all, so d
  // is cut. The literal is split after \x7f because the c would otherwise be read as part of the
  // hex escape.
  EXPECT_EQ(dial_in::clean_meta("a\tb\x7f" "c\xc2\x85" "é😀d", 5), "abcé😀");
  EXPECT_EQ(dial_in::clean_meta("é😀d", 2), "é😀");
  for (const auto* ip : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(dial_in::is_loopback_ip(ip)) << ip;
  // Text that is no address at all, such as "x", counts as not loopback.
  for (const auto* ip : {"10.9.9.1", "::ffff:10.0.0.1", "fe80::1", "x"}) EXPECT_FALSE(dial_in::is_loopback_ip(ip)) << ip;
}

TEST(DialInAdmission, LimitsInAllAndPerAddress) {
  auto admission = std::make_shared<dial_in::Admission>(dial_in::AdmissionLimits{.total = 3, .per_peer = 2});
  std::vector<dial_in::Admission::Slot> held;
  held.push_back(*admission->enter("10.0.0.1"));
  held.push_back(*admission->enter("::ffff:10.0.0.1"));
  EXPECT_FALSE(admission->enter("10.0.0.1"));
  held.push_back(*admission->enter("2001:db8::1"));
  EXPECT_FALSE(admission->enter("10.0.0.2"));  // 3 in all
  // Destroying a slot gives its place back: the total falls from 3 to 2, so one more address can
  // enter.
  held.pop_back();
  held.push_back(*admission->enter("2001:db8::2"));
  EXPECT_FALSE(admission->enter("2001:db8:0:0:ffff::9"));  // the same /64 holds 1, in all 3
  held.clear();
  EXPECT_EQ(admission->held(), 0u);
  EXPECT_EQ(dial_in::admission_key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

TEST(Discovery, HostLabelAndTxt) {
  // Each character outside the label's set becomes one dash, by character and not by byte: the
  // two-byte é and the space in "Café 2" give two dashes. Runs are not merged, dashes at the ends
  // are trimmed, and a label left empty falls back to "ombrel-hub".
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"Lab's laptop", "Lab-s-laptop"}, {"!!!", "ombrel-hub"}, {"é-ü", "ombrel-hub"},
      {"", "ombrel-hub"},              {"a..b", "a--b"},      {"-x-", "x"}, {"Café 2", "Caf--2"}};
  for (const auto& [name, label] : labels) EXPECT_EQ(ombrel_discovery::host_label(name), label) << name;
  using V = std::vector<std::string>;
  // The id keeps the name as it was given, apostrophe and space included, and the enroll string
  // appears only when there is a second port.
  EXPECT_EQ(ombrel_discovery::txt_properties("Lab's laptop", 7, 7778, std::nullopt),
            (V{"id=Lab's laptop", "edge=7", "v=1", "enroll=7778"}));
  EXPECT_EQ(ombrel_discovery::txt_properties("h", 65535, std::nullopt, std::nullopt), (V{"id=h", "edge=65535", "v=1"}));
}

}  // namespace
