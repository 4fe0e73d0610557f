// The bus rules: the grammar of rule sides, adding and replacing rules with
// their exact refusals, the rule an answer leaves, and the decision, checked
// against a brute-force reference on shuffled rule lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "runner/bus/rules/rules.hpp"

namespace ombrel_runner::bus::rules {
namespace {

using ombrel_proto::BusRuleInput;

// The origin, creation time and scope keep their defaults here, because the decision tests look at
// the sides, the action and the level limit. An unset max_level is not the same as a set one: a
// matching rule without it yields norm in decide.
BusRule rule(std::string id, std::string from, std::string to, Action action,
             std::optional<BusLevel> max_level = std::nullopt) {
  BusRule r;
  r.id = std::move(id);
  r.from = std::move(from);
  r.to = std::move(to);
  r.action = action;
  r.max_level = max_level;
  return r;
}

// What set_rule does hangs on the id. Without one it adds a rule under a fresh id, and with one it
// replaces the rule that has this id or refuses when there is none.
BusRuleInput input(std::string from, std::string to, Action action = Action::Allow,
                   std::optional<std::string> id = std::nullopt) {
  BusRuleInput in;
  in.id = std::move(id);
  in.from = std::move(from);
  in.to = std::move(to);
  in.action = action;
  return in;
}

TEST(BusRules, SidesFollowTheGrammar) {
  const std::string w64(64, 'a');
  // The limit of 64 is counted in two ways. An address counts with its prefix, so mb- and 61
  // letters pass while 62 fail; a kind or runner side counts just the part behind the colon, so 64
  // letters pass there. A bare mb- is a side but a bare kind: is not, and outer blanks, the
  // no-break space among them, do not matter.
  const struct {
    std::string side;
    bool ok;
  } cases[] = {
      {"*", true},           {" * ", true},        {"\u00a0*\t", true},     {"mb-", true},
      {"pv-x", true},        {"mb-abc123", true},  {"kind:claude", true},   {"runner:r1", true},
      {"kind:a_b.c@d-e", true}, {"kind:" + w64, true}, {"runner:" + w64, true},
      {"mb-" + std::string(61, 'a'), true},      {"mb-" + std::string(62, 'a'), false},
      {"kind:" + w64 + "a", false}, {"runner:" + w64 + "a", false},
      {"host", false},       {"bus", false},       {"MB-abc", false},       {"kind:", false},
      {"runner:", false},    {"Kind:claude", false}, {"kind:a b", false},   {"mb-\u00e9", false},
      {"", false},           {"**", false},        {"x-abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_side(c.side), c.ok) << '"' << c.side << '"';
  EXPECT_TRUE(word_ok(w64));
  EXPECT_FALSE(word_ok(w64 + "a"));
  EXPECT_FALSE(word_ok(""));
}

TEST(BusRules, SetRuleAddsReplacesAndRefusesExactly) {
  std::vector<BusRule> rules;
  // The padded side must be stored trimmed, as the next checks show, and the last argument, 7,
  // becomes created_ms.
  EXPECT_EQ(set_rule(rules, input(" * ", "kind:claude", Action::Deny), 7), std::nullopt);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].from, "*");
  EXPECT_EQ(rules[0].to, "kind:claude");
  EXPECT_EQ(rules[0].created_ms, 7u);
  EXPECT_EQ(rules[0].scope, runner_settings::RuleScope::No);
  EXPECT_EQ(rules[0].origin, runner_settings::BusRuleOrigin::user());
  // A made id is r- followed by six characters, eight in all.
  ASSERT_EQ(rules[0].id.size(), 8u);
  EXPECT_TRUE(rules[0].id.starts_with("r-"));

  // Kept to show that the three refusals below leave the list exactly as it was.
  const auto before = rules;
  // Both sides are bad here, and the refusal names the sender's side, so from is checked before
  // to.
  EXPECT_EQ(set_rule(rules, input("host", "bad to"), 8),
            "`host` is no rule side: `*`, an address (mb-…, pv-…), `kind:<type>` or `runner:<id>`");
  // The refused side is quoted as it was given, blanks included. Trimming does not rescue it,
  // since the prefix is case-sensitive.
  EXPECT_EQ(set_rule(rules, input("*", " Kind:x "), 8),
            "` Kind:x ` is no rule side: `*`, an address (mb-…, pv-…), `kind:<type>` or `runner:<id>`");
  // An unknown id is refused rather than added as a new rule, so a replace cannot bring back a
  // rule that is gone.
  EXPECT_EQ(set_rule(rules, input("*", "*", Action::Allow, "r-zzzzzz"), 8), "no rule r-zzzzzz");
  EXPECT_EQ(rules, before);

  // Replacing keeps the place and renews every field.
  rules.push_back(rule("r-second", "mb-b", "*", Action::Ask));
  // Sets another origin first, so that the replace below can be seen to put it back to the user's.
  rules[0].origin = runner_settings::BusRuleOrigin::answered("a-1");
  const auto first = rules[0].id;
  EXPECT_EQ(set_rule(rules, input("mb-a", "*", Action::Allow, first), 9), std::nullopt);
  EXPECT_EQ(rules[0].id, first);
  EXPECT_EQ(rules[0].from, "mb-a");
  EXPECT_EQ(rules[0].created_ms, 9u);
  EXPECT_EQ(rules[0].origin, runner_settings::BusRuleOrigin::user());
  EXPECT_EQ(rules[1].id, "r-second");

  // Fills the list from two rules up to the limit; r-second stays at index 1, where the last
  // replace finds it.
  rules.resize(kMaxRules, rule("r-fill", "*", "*", Action::Allow));
  EXPECT_EQ(set_rule(rules, input("*", "*"), 10), "at most 500 rules");
  EXPECT_EQ(rules.size(), kMaxRules);
  // Replacing still works on a full list because it does not make the list longer.
  EXPECT_EQ(set_rule(rules, input("*", "*", Action::Deny, "r-second"), 10), std::nullopt);
}

TEST(BusRules, AnAnswerReplacesTheRulesOfItsTwoSidesPastTheLimit) {
  // The list starts full. The answer removes r-old, whose two sides it shares, and goes in at the
  // end, so the size stays 500 - 1 + 1 = 500. The fillers have other sides and stay.
  std::vector<BusRule> rules(kMaxRules, rule("r-fill", "*", "*", Action::Allow));
  rules[3] = rule("r-old", "mb-a", "pv-x", Action::Allow);
  auto made = rule("r-new", "mb-a", "pv-x", Action::Deny);
  made.origin = runner_settings::BusRuleOrigin::answered("m-1");
  answered_rule(rules, made);
  EXPECT_EQ(rules.size(), kMaxRules);
  EXPECT_EQ(rules.back(), made);
  EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](const BusRule& r) { return r.id == "r-old"; }), 0);
}

TEST(BusRules, DecisionsOfTheEdgeCases) {
  // a and b share the kind claude on purpose: a kind rule covers both, and just an address tells
  // them apart.
  const PartyKey a{"mb-a", "claude"}, b{"mb-b", "claude"}, pv{"pv-x", "provider"};
  BusRules bus;
  // The rows fix the order of precedence. The sender's side counts first: for b to a, r-2 from
  // mb-b beats r-1 to mb-a although r-1 names the recipient. With equal sides Deny beats Allow in
  // either order, and with equal actions the later rule wins. When no rule applies, the gate's own
  // action holds at level norm.
  const struct {
    std::vector<BusRule> rules;
    Gate gate;
    PartyKey from, to;
    Action action;
    std::string why;
    BusLevel max_level;
  } cases[] = {
      {{rule("r-1", "*", "mb-a", Action::Allow), rule("r-2", "mb-b", "*", Action::Deny)},
       Gate::internal, b, a, Action::Deny, "rule r-2", BusLevel::norm},
      {{rule("r-1", "kind:claude", "mb-a", Action::Deny), rule("r-2", "kind:claude", "mb-a", Action::Allow)},
       Gate::internal, b, a, Action::Deny, "rule r-1", BusLevel::norm},
      {{rule("r-1", "kind:claude", "mb-a", Action::Allow), rule("r-2", "kind:claude", "mb-a", Action::Deny)},
       Gate::internal, b, a, Action::Deny, "rule r-2", BusLevel::norm},
      {{rule("r-1", "*", "*", Action::Ask), rule("r-2", "*", "*", Action::Ask)},
       Gate::internal, b, a, Action::Ask, "rule r-2", BusLevel::norm},
      {{rule("r-1", "*", "mb-a", Action::Allow)}, Gate::stone_internal, pv, a, Action::Ask,
       "gate stone_internal", BusLevel::norm},
      {{rule("r-1", "*", "mb-a", Action::Deny), rule("r-2", "kind:provider", "*", Action::Allow)},
       Gate::stone_internal, pv, a, Action::Allow, "rule r-2", BusLevel::norm},
      {{rule("r-1", "pv-x", "*", Action::Allow, BusLevel::urg)}, Gate::stone_internal, pv, a, Action::Allow,
       "rule r-1", BusLevel::urg},
      {{rule("r-1", "runner:me", "*", Action::Deny)}, Gate::internal, b, a, Action::Allow, "gate internal",
       BusLevel::norm},
      {{}, Gate::internal, b, a, Action::Allow, "gate internal", BusLevel::norm},
      {{}, Gate::internal_stone, b, pv, Action::Ask, "gate internal_stone", BusLevel::norm},
      {{rule("r-1", " mb-b ", " kind:claude ", Action::Allow, BusLevel::hi)}, Gate::internal, b, a,
       Action::Allow, "rule r-1", BusLevel::hi},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Just the rules are swapped between rows, so the gate actions are the defaults: internal
    // allows, while the two stone gates ask.
    bus.rules = c.rules;
    const auto d = decide(bus, c.gate, c.from, c.to);
    EXPECT_EQ(d.action, c.action) << i;
    EXPECT_EQ(d.why.message(), c.why) << i;
    EXPECT_EQ(d.max_level, c.max_level) << i;
  }
}

// The reference: every applying rule, the highest (from, to, action) by
// plain comparison, the latest of equals.
Decision reference(const BusRules& bus, Gate gate, PartyKey from, PartyKey to) {
  // Tuples compare from left to right: sender's side, recipient's side, action, position. For b to
  // a, a rule from * to mb-a at index 0 starts with 0, 2 and one from mb-b to * at index 1 starts
  // with 2, 0, so the second wins before the action is looked at.
  std::optional<std::tuple<int, int, int, std::size_t>> best;
  for (std::size_t i = 0; i < bus.rules.size(); ++i) {
    const auto& r = bus.rules[i];
    // Ranks how closely one side fits a party: 2 for its address, 1 for its kind, 0 for the star,
    // and nothing when the side does not cover it.
    auto side = [](std::string_view s, PartyKey p, bool sender, Gate g) -> std::optional<int> {
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      // A star as the sender does not cover messages that come in through stone_internal, so a
      // provider needs a rule that names its kind or address. As the recipient the star still
      // fits.
      if (s == "*") return (sender && g == Gate::stone_internal) ? std::nullopt : std::optional<int>(0);
      if (s.substr(0, 5) == "kind:") return s.substr(5) == p.kind ? std::optional<int>(1) : std::nullopt;
      if (s.substr(0, 7) == "runner:") return std::nullopt;
      return s == p.id ? std::optional<int>(2) : std::nullopt;
    };
    auto f = side(r.from, from, true, gate);
    auto t = side(r.to, to, false, gate);
    if (!f || !t) continue;
    std::tuple<int, int, int, std::size_t> key{*f, *t, static_cast<int>(r.action), i};
    // The position is part of the key, so no two keys are equal, and of two rules alike in all
    // else the later one is larger.
    if (!best || key > *best) best = key;
  }
  if (!best) return Decision{Why::of_gate(gate), gate_action(bus, gate), BusLevel::norm};
  const auto& r = bus.rules[std::get<3>(*best)];
  return Decision{Why::of_rule(r.id), r.action, r.max_level.value_or(BusLevel::norm)};
}

TEST(BusRules, DecideAgreesWithABruteForceReferenceOnShuffledLists) {
  // The fixed seed makes a failing run repeat with the same build. The order in which the draws in
  // the call to rule are made is up to the compiler, so another one may get other lists from it.
  std::mt19937_64 rng(20261214);
  const std::vector<std::string> sides = {"*", "kind:claude", "kind:codex", "kind:provider", "runner:x",
                                          "mb-a", "mb-b", "pv-x", " mb-a "};
  const PartyKey parties[] = {{"mb-a", "claude"}, {"mb-b", "codex"}, {"pv-x", "provider"}};
  const Gate gates[] = {Gate::internal, Gate::internal_stone, Gate::stone_internal};
  for (int run = 0; run < 300; ++run) {
    BusRules bus;
    // Gives 0 to 39 rules, so the empty list and its fall back to the gate can come up as well.
    const auto n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<BusLevel> level;
      if (rng() % 2) level = BusLevel(static_cast<BusLevel::Value>(rng() % 4));
      bus.rules.push_back(rule("r-" + std::to_string(i), sides[rng() % sides.size()], sides[rng() % sides.size()],
                               static_cast<Action>(rng() % 3), level));
    }
    // After the shuffle the number in an id no longer tells the position, so a tie broken by id
    // instead of by place would show as a different rule in the answer.
    std::shuffle(bus.rules.begin(), bus.rules.end(), rng);
    // Each list is checked for all 27 mixes of gate, sender and recipient, a party writing to
    // itself included. The run number in the message tells which list failed.
    for (auto gate : gates)
      for (const auto& from : parties)
        for (const auto& to : parties) ASSERT_EQ(decide(bus, gate, from, to), reference(bus, gate, from, to)) << run;
  }
}

}  // namespace
}  // namespace ombrel_runner::bus::rules
