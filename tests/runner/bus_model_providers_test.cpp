// Provider parties (names, rebuilding the list, forgetting one) and the bus
// view as clients receive it, as exact text.
#include <gtest/gtest.h>

#include "bus_model_support.hpp"
#include "runner/bus/model/providers.hpp"
#include "runner/bus/model/view.hpp"

namespace bus_model_test {
namespace {

using model::Pending;
using model::Provider;
using model::ProviderSpec;

// Checks how the provider list is built, kept and pruned, and then the JSON that clients get.
// set_providers turns the configured specs into r.providers, keeping the state of entries already
// there, and forget_provider removes what one of them left in queues, pending, briefs and asks.
// The view test fills a registry directly and compares the whole text, so a changed field order or
// a newly written empty field fails it.
TEST(BusProviders, NamesAndRebuilding) {
  const struct {
    std::string name;
    bool ok;
  } names[] = {{"build-bot", true}, {"a", true},     {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
               {"Build-Bot", false}, {"-a", false},  {"a-", false},  {"a--b", false}, {"host", false},
               {"bus", false},       {"", false},    {"a_b", false}, {"caf\u00e9", false}};
  for (const auto& n : names) EXPECT_EQ(model::provider_name_ok(n.name), n.ok) << n.name;

  Registry r = model::new_registry();
  auto left = model::set_providers(r, {{"build-bot", "", 60, true}, {"Build-Bot", "", 1, true},
                                       {"build-bot", "", 1, false}, {"prog", "runs", 60, false}});
  // The names left out come back: one breaks the name rules, the other repeats an earlier entry,
  // and the first of the two wins.
  EXPECT_EQ(left, (std::vector<std::string>{"Build-Bot", "build-bot"}));
  ASSERT_EQ(r.providers.size(), 2u);
  EXPECT_EQ(r.providers[0].link, Provider::Down);
  EXPECT_EQ(r.providers[1].link, Provider::Program);
  r.providers[0].link = Provider::Up;
  r.providers[0].replaced_at_ms = 9;
  // An unchanged entry keeps its link and replaced_at_ms, so applying settings again does not cut
  // off a connected provider.
  model::set_providers(r, {{"build-bot", "", 60, true}, {"prog", "", 60, true}});
  EXPECT_EQ(r.providers[0].link, Provider::Up);
  EXPECT_EQ(r.providers[0].replaced_at_ms, 9u);
  EXPECT_EQ(r.providers[1].link, Provider::Down);  // from program to connected

  r.mailboxes = {online("mb-a", 1)};
  r.mailboxes[0].name = "Other Bot";
  EXPECT_EQ(model::provider_name_taken(r, "build-bot"), "a provider of that name exists");
  // Names are compared in a reduced form, so "Other Bot" already occupies "other-bot".
  EXPECT_EQ(model::provider_name_taken(r, "other-bot"), "a mailbox of that name exists");
  EXPECT_EQ(model::provider_name_taken(r, "free"), std::nullopt);
}

TEST(BusProviders, ForgettingDropsItsMailAndQuestions) {
  Registry r = model::new_registry();
  model::set_providers(r, {{"x", "", 60, true}});
  const Sender pv = Sender::provider("pv-x");
  r.queues["mb-a"] = {msg("m-1", pv, 1), msg("m-2", pv, 2)};
  r.queues["mb-c"] = {msg("m-3", pv, 1), msg("m-4", Sender::host(), 2)};
  r.pending["mb-b"] = {Pending{msg("m-5", pv, 1, BusLevel::urg)}};
  r.briefs["mb-b"] = model::Brief{"m-5", "pv-x", "x", 3};
  r.asks = {model::Ask{"m-6", "pv-x", 1, {model::AskWhat::Message{"mb-a", "t"}}},
            model::Ask{"a-7", "mb-a", 1, {model::AskWhat::Spawn{"claude", "/", "x"}}}};
  // Four messages (m-1, m-2, m-3, m-5) and one ask (m-6) make five. The brief goes along with m-5
  // but is not counted.
  EXPECT_EQ(model::forget_provider(r, "pv-x", 77), 5u);
  // The entry stays in the list and is only stamped with the time.
  EXPECT_EQ(r.providers[0].revoked_at, 77u);
  // A queue left empty loses its key; mb-c keeps its key because the user's m-4 remains.
  EXPECT_FALSE(r.queues.contains("mb-a"));
  EXPECT_EQ(queue_ids(r, "mb-c"), (std::vector<std::string>{"m-4"}));
  EXPECT_TRUE(r.pending.empty());
  EXPECT_TRUE(r.briefs.empty());
  // Only asks from the provider go; the one from mb-a stays.
  ASSERT_EQ(r.asks.size(), 1u);
  EXPECT_EQ(model::forget_provider(r, "pv-none", 78), 0u);
}

TEST(BusView, StateIsTheExactClientView) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-on", 1), offline("mb-day", 1000), offline("mb-keep", 2000, Retention::permanent())};
  r.mailboxes[0].cannot_send = "no_mcp";
  r.queues["mb-on"] = {msg("m-1", Sender::host(), 1)};
  // Messages in hand still count as waiting: one queued plus two in hand is shown as "queued":3.
  r.in_hand["mb-on"] = 2;
  r.briefs["mb-on"] = model::Brief{"m-9", "host", "You", 5};
  // The view adds the 300-second life to the time of the ask, 10 + 300'000 = 300'010. The level is
  // not written.
  r.asks = {model::Ask{"m-k", "pv-x", 10, {model::AskWhat::Message{"mb-on", "let me in", {}, BusLevel::hi, true}}}};
  // A provider linked as a program has no "connected" field, and an empty description is left out.
  model::set_providers(r, {{"x", "desc", 3, true}, {"prog", "", 60, false}});
  // A revoked provider is still listed, here as not connected.
  r.providers[0].revoked_at = 4;
  std::string text;
  ombrel_proto::write_bus_state(text, model::state(r));
  // Fields without a value are left out, not written as null. Expiry is offline_since_ms plus one
  // day, 1'000 + 86'400'000 = 86'401'000, and a permanent mailbox has none.
  EXPECT_EQ(text,
            R"({"mailboxes":[)"
            R"({"id":"mb-on","name":"mb-on","kind":"claude","session_id":"ab000000-0000-0000-0000-000000000001",)"
            R"("online":true,"permanent":false,"queued":3,"urgent":{"from":"host","from_name":"You","at_ms":5},)"
            R"("cannot_send":"no_mcp"},)"
            R"({"id":"mb-day","name":"mb-day","kind":"claude","online":false,"offline_since_ms":1000,)"
            R"("expires_at_ms":86401000,"permanent":false,"queued":0},)"
            R"({"id":"mb-keep","name":"mb-keep","kind":"claude","online":false,"offline_since_ms":2000,)"
            R"("permanent":true,"queued":0}],)"
            R"("asks":[{"ask_id":"m-k","from":"pv-x","from_name":"x","at_ms":10,"expires_at_ms":300010,)"
            R"("kind":"message","to":"mb-on","to_name":"mb-on","text":"let me in","from_provider":true,)"
            R"("no_always_allow":true}],)"
            R"("queue_max":5,)"
            R"("providers":[{"id":"pv-x","name":"x","description":"desc","max_per_hour":3,"connected":false},)"
            R"({"id":"pv-prog","name":"prog","max_per_hour":60}]})");
}

}  // namespace
}  // namespace bus_model_test
