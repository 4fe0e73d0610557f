// Sending into the bus: outcomes by the recipient's state, deadlines, the
// per-minute and hourly windows, answers to the user, loops becoming
// questions, the queue limit, the sent log and turns, and the name forms
// (Python's str.lower and unicodedata are the reference of the slug and
// label tables: tools/bus_names_ref.py prints them).
#include <gtest/gtest.h>

#include <set>

#include "bus_model_support.hpp"
#include "runner/bus/ids.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"

namespace bus_model_test {
namespace {

using model::Outcome;
using K = Outcome::Kind;
using rules::BusRules;

// Milliseconds, and large enough that the tests can subtract an hour or so without the unsigned
// value wrapping.
constexpr std::uint64_t kSendT = 1'000'000'000;

// Holds the state that send_in reads and changes, so the sends within one test see each other's
// windows, queues and log.
struct Sending {
  Registry r = model::new_registry();
  BusRules settings;
  int next = 0;

  // Ids run m-1, m-2 and so on and are used up by failed sends too, which is why tests can name a
  // message by its place. The level is a copy here, so a test that wants to see it capped calls
  // send_in itself.
  Outcome send(const Sender& from, std::string_view to, std::uint64_t now,
               std::optional<Chain> chain = std::nullopt, std::optional<std::string> re = std::nullopt,
               BusLevel level = BusLevel::norm) {
    return model::send_in(r, settings, from, to, "hi", now, "m-" + std::to_string(++next), re, chain, level);
  }
};

TEST(BusSend, OutcomeFollowsTheRecipientsState) {
  Sending s;
  // mb-c went offline 3,480,000 ms ago and is kept for an hour (3,600,000 ms), which leaves
  // 120,000 ms. mb-p is far older but kept for good, and mb-d has most of its day left.
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2), offline("mb-c", kSendT - 3'480'000, Retention::of_hours(1)),
                   offline("mb-p", 1, Retention::permanent()), offline("mb-d", kSendT - 1'000)};
  s.r.mailboxes.push_back(online("mb-off", 3));
  s.r.mailboxes.back().mail_off = true;
  s.r.mailboxes.push_back(online("mb-unbound", 4));
  // Now bound to no session but not marked offline either, so there is nowhere to deliver and no
  // reason to wait: the send below is answered Unknown.
  s.r.mailboxes.back().session.reset();
  s.r.mailboxes.push_back(online("mb-nc", 5));
  s.r.mailboxes.back().no_consent = true;
  const Sender a = Sender::mailbox("mb-a");

  auto o = s.send(a, "mb-b", kSendT);
  EXPECT_EQ(o.kind, K::Deliver);
  EXPECT_EQ(o.mailbox, "mb-b");
  EXPECT_EQ(o.session, sid(2));
  // A direct delivery leaves no queue entry behind, not even an empty one.
  EXPECT_TRUE(s.r.queues.empty());

  // The deadline is the earlier of now plus 5 minutes and the end of the recipient's retention.
  // mb-off has a live session, yet its mail waits like that of an offline one and the outcome says
  // so in mail_off.
  const struct {
    std::string to;
    std::uint64_t deadline;
    bool mail_off;
  } queued[] = {
      {"mb-c", kSendT + 120'000, false},  // its retention ends in 2 minutes
      {"mb-p", kSendT + 300'000, false},  // kept for good: always 5 minutes
      {"mb-d", kSendT + 300'000, false},
      {"mb-off", kSendT + 300'000, true},
  };
  for (const auto& c : queued) {
    o = s.send(Sender::host(), c.to, kSendT);
    EXPECT_EQ(o.kind, K::Queued) << c.to;
    EXPECT_EQ(o.deadline, c.deadline) << c.to;
    EXPECT_EQ(o.position, 1u) << c.to;
    EXPECT_EQ(o.mail_off, c.mail_off) << c.to;
  }
  EXPECT_EQ(s.send(a, "mb-unbound", kSendT).kind, K::Unknown);
  EXPECT_EQ(s.send(a, "mb-zzz", kSendT).kind, K::Unknown);
  // Missing consent fails the message at once instead of queueing it, although the session is
  // online.
  o = s.send(a, "mb-nc", kSendT);
  EXPECT_EQ(o.kind, K::Failed);
  EXPECT_EQ(o.text, "no_consent: this session's agent is not connected to the bus (Settings, Bus)");
}

TEST(BusSend, QueueHoldsFiveWithMessagesInHand) {
  Sending s;
  s.r.mailboxes = {offline("mb-d", kSendT)};
  // Messages already handed out but not settled count against the limit of five. With four of them
  // pending the first queued message gets position 5 and the next one finds the queue full, though
  // the queue itself holds just one.
  for (int i = 0; i < 4; ++i) s.r.pending["mb-d"].push_back(model::Pending{msg("m-p" + std::to_string(i), Sender::host(), kSendT)});
  auto o = s.send(Sender::host(), "mb-d", kSendT);
  EXPECT_EQ(o.kind, K::Queued);
  EXPECT_EQ(o.position, 5u);
  EXPECT_EQ(s.send(Sender::host(), "mb-d", kSendT).kind, K::Full);
  EXPECT_EQ(queue_ids(s.r, "mb-d").size(), 1u);
}

TEST(BusSend, SeventhSendWithinAMinuteIsLimitedWhateverTheRecipient) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2), offline("mb-c", kSendT)};
  const Sender a = Sender::mailbox("mb-a");
  // Six sends that count, at kSendT to kSendT + 5, shared between an online and an offline
  // recipient. Those to an unknown address in between must not use up the window, or the limit
  // would come after three rounds.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s.send(a, "mb-nowhere", kSendT + i).kind, K::Unknown);  // does not count
    EXPECT_NE(s.send(a, i % 2 ? "mb-b" : "mb-c", kSendT + i).kind, K::Limited) << i;
  }
  EXPECT_EQ(s.send(a, "mb-b", kSendT + 59'999).kind, K::Limited);
  // Without an id to answer, a message to the user would be Failed. Limited here shows that the
  // window is checked before that.
  EXPECT_EQ(s.send(a, "host", kSendT + 59'999).kind, K::Limited);
  EXPECT_EQ(s.send(Sender::mailbox("mb-b"), "mb-a", kSendT + 59'999).kind, K::Deliver);  // another sender
  // At exactly 60,000 ms the send made at kSendT no longer counts, which leaves five. The two
  // limited tries did not count either, otherwise there would be seven.
  EXPECT_EQ(s.send(a, "mb-b", kSendT + 60'000).kind, K::Deliver);  // the first one left the window
}

TEST(BusSend, SessionsWriteToTheUserOnlyToAnswer) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2)};
  ASSERT_EQ(s.send(Sender::host(), "mb-a", kSendT).kind, K::Deliver);  // m-1 from the user
  ASSERT_EQ(s.send(Sender::mailbox("mb-b"), "mb-a", kSendT).kind, K::Deliver);  // m-2 from mb-b
  const Sender a = Sender::mailbox("mb-a");
  EXPECT_EQ(s.send(a, "host", kSendT, std::nullopt, "m-1").kind, K::HostAnswer);
  // No id, the id of another session's message and an unknown id are all refused with the same
  // text, so the sender does not learn which it was.
  for (std::optional<std::string> re : {std::optional<std::string>{}, std::optional<std::string>("m-2"),
                                        std::optional<std::string>("m-9")}) {
    auto o = s.send(a, "host", kSendT, std::nullopt, re);
    EXPECT_EQ(o.kind, K::Failed);
    EXPECT_EQ(o.text,
              "the user is not written to on the bus — only a system message from the user is answered (with its id "
              "as re); to have a session started or ended, ask the user (ask spawn, ask end)");
  }
}

TEST(BusSend, RulesRefuseAskAndCapTheLevel) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2)};
  // Both rules apply to mb-b writing to mb-a. The one that names the sender wins over the one that
  // names the recipient, so the answer is Deny by r-2.
  s.settings.rules = {ombrel_runner::runner_settings::BusRule{"r-1", "*", "mb-a", rules::Action::Allow},
                      ombrel_runner::runner_settings::BusRule{"r-2", "mb-b", "*", rules::Action::Deny}};
  auto o = s.send(Sender::mailbox("mb-b"), "mb-a", kSendT);
  EXPECT_EQ(o.kind, K::Refused);
  EXPECT_EQ(o.why.message(), "rule r-2");

  s.settings.rules = {ombrel_runner::runner_settings::BusRule{"r-3", "*", "*", rules::Action::Ask}};
  // send_in lowers the caller's variable in place. The rule has no limit of its own, which means
  // norm, so urg comes back as norm and the stored question holds the lowered level too.
  BusLevel level = BusLevel::urg;
  o = model::send_in(s.r, s.settings, Sender::mailbox("mb-b"), "mb-a", "x", kSendT, "m-q", std::nullopt, std::nullopt,
                     level);
  EXPECT_EQ(o.kind, K::Asked);
  EXPECT_EQ(o.msg_id, "m-q");
  EXPECT_EQ(level, BusLevel::norm);
  ASSERT_EQ(s.r.asks.size(), 1u);
  const auto& what = std::get<model::AskWhat::Message>(s.r.asks[0].what.value);
  EXPECT_EQ(what.level, BusLevel::norm);
  EXPECT_FALSE(what.no_always_allow);

}

// Under "ask", only an answer to the user or to a provider goes without a
// question. A session's reply to another session's message is asked about
// like any other, even when the user let that message through.
TEST(BusSend, OnlyAnswersToTheUserOrAProviderPassAsk) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2)};
  s.r.providers = {model::Provider{{}, {}, "pv-x", "x", "", 100, model::Provider::Up}};
  // With both gates on Ask and no rules, a message that goes through without a question does so
  // because it counts as an answer.
  s.settings.gates.internal = rules::Action::Ask;
  s.settings.gates.internal_stone = rules::Action::Ask;
  const Sender a = Sender::mailbox("mb-a");
  // Writes to the sent log directly, past the gates, so that the cases have messages to name. An
  // answer is recognised by this log: the named message must have come from the party now written
  // to and gone to the one now writing.
  model::note_sent(s.r, Sender::host(), "m-host", "mb-a", {}, kSendT);
  model::note_sent(s.r, Sender::provider("pv-x"), "m-pv", "mb-a", {}, kSendT);
  model::note_sent(s.r, Sender::mailbox("mb-b"), "m-b", "mb-a", {}, kSendT);  // let through by the user
  model::note_sent(s.r, Sender::mailbox("mb-b"), "m-b-host", "host", {}, kSendT);

  const struct {
    Sender from;
    std::string to;
    std::optional<std::string> re;
    bool answer;
    K kind;
  } cases[] = {
      {a, "host", "m-host", true, K::HostAnswer},
      {a, "pv-x", "m-pv", true, K::ToProvider},
      {a, "pv-x", std::nullopt, false, K::Asked},
      {a, "pv-x", "m-host", false, K::Asked},  // names the user's message, not the provider's
      {a, "mb-b", "m-b", false, K::Asked},     // a reply to another session
      {a, "mb-b", std::nullopt, false, K::Asked},
      {a, "mb-b", "m-nowhere", false, K::Asked},
      {Sender::mailbox("mb-b"), "host", "m-host", false, K::Failed},  // not sent to mb-b
      {Sender::host(), "mb-b", "m-b-host", false, K::Deliver},        // the user answers nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.id + " to " + c.to + " re " + c.re.value_or("none"));
    EXPECT_EQ(model::is_answer(s.r, c.from, c.to, c.re), c.answer);
    // Seven of the cases are sent by mb-a at the same moment, and the seventh would be Limited
    // without this.
    s.r.minute_window.clear();
    s.r.asks.clear();
    EXPECT_EQ(s.send(c.from, c.to, kSendT, std::nullopt, c.re).kind, c.kind);
  }
  // An answer to a provider is still asked about when its chain loops.
  s.r.minute_window.clear();
  // pv-x stands in the chain before its last entry, so sending to it again closes a loop, and that
  // check outranks the pass for answers.
  EXPECT_EQ(s.send(a, "pv-x", kSendT, Chain{{"pv-x", "mb-a"}, 2}, "m-pv").kind, K::Asked);
}

TEST(BusSend, ABackAndForthLoopsAtItsFourthMessage) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2)};
  // Each delivered message begins a turn whose answer carries the chain
  // extended by its sender.
  struct Step {
    Sender from;
    std::string to;
  };
  const Step steps[] = {{Sender::mailbox("mb-a"), "mb-b"},
                        {Sender::mailbox("mb-b"), "mb-a"},
                        {Sender::mailbox("mb-a"), "mb-b"},
                        {Sender::mailbox("mb-b"), "mb-a"}};
  std::optional<std::string> re;
  for (int i = 0; i < 4; ++i) {
    const auto& st = steps[i];
    // Takes up the chain that the previous pass stored under re. The first message has an empty
    // chain, the second carries mb-a and the third mb-a, mb-b. The fourth goes back to mb-a, which
    // by then is no longer just the last sender, and so becomes a question.
    const auto chain = model::turn_chain(s.r, st.from.id, re);
    auto o = s.send(st.from, st.to, kSendT + i, chain, re);
    // Rebuilds the id that send has just given out from the same counter.
    const std::string id = "m-" + std::to_string(s.next);
    if (i < 3) {
      ASSERT_EQ(o.kind, K::Deliver) << i;
      // Stored for the recipient, because it is the recipient who sends the next message and looks
      // its chain up by this id.
      model::note_turn(s.r, st.to, id, model::chain_then(chain, st.from));
      re = id;
    } else {
      EXPECT_EQ(o.kind, K::Asked) << i;
    }
  }
  // At a count of six the chain loops whoever comes next, even a party it has not met. With the
  // same names but a count of five it does not.
  const Chain six{{"mb-1", "mb-2", "mb-3", "mb-4", "mb-5", "mb-6"}, 6};
  for (const auto* party : {"mb-a", "mb-b", "mb-zz"}) EXPECT_TRUE(model::chain_loops(six, party));
  EXPECT_FALSE(model::chain_loops(Chain{six.via, 5}, "mb-zz"));
  EXPECT_TRUE(model::chain_loops(Chain{{"mb-a", "mb-b"}, 2}, "mb-a"));
  // Replying to the last sender is not yet a loop; going back to an earlier one, as in the line
  // above, is.
  EXPECT_FALSE(model::chain_loops(Chain{{"mb-a", "mb-b"}, 2}, "mb-b"));
  // The user's own message leaves the chain as it is, neither adding a name nor raising the count.
  EXPECT_EQ(model::chain_then(Chain{{"mb-a"}, 1}, Sender::host()), (Chain{{"mb-a"}, 1}));
}

TEST(BusSend, ProvidersWindowsAndQuestions) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-x", 2, "codex")};
  s.r.providers = {model::Provider{{}, {}, "pv-up", "up", "", 2, model::Provider::Up},
                   model::Provider{{}, {}, "pv-down", "down", "", 2, model::Provider::Down}};
  s.settings.gates.stone_internal = rules::Action::Allow;
  // Each call has its own level variable, since send_from_provider may change it, and takes its id
  // from the shared counter so that no two sends are alike.
  auto from = [&](std::string_view p, std::string_view to, std::uint64_t now, bool always = false) {
    BusLevel level = BusLevel::hi;
    auto id = "m-p" + std::to_string(++s.next);
    return model::send_from_provider(s.r, s.settings, p, to, "t", now, id, std::nullopt, always, level);
  };
  EXPECT_EQ(from("pv-down", "mb-a", kSendT).kind, K::Unknown);
  EXPECT_EQ(from("pv-up", "mb-a", kSendT).kind, K::Deliver);
  // Unlike a session's send to an unknown address, this one uses up one of the two messages pv-up
  // may send in an hour, so the next send is refused.
  EXPECT_EQ(from("pv-up", "mb-nowhere", kSendT).kind, K::Unknown);  // counts before the recipient
  EXPECT_EQ(from("pv-up", "mb-a", kSendT + 1).kind, K::HourLimited);
  EXPECT_EQ(from("pv-up", "mb-a", kSendT + 3'600'000).kind, K::Deliver);
  // The gate allows, yet with the flag set the message comes back as a question that is marked
  // no_always_allow.
  auto o = from("pv-up", "mb-x", kSendT + 3'600'001, true);
  EXPECT_EQ(o.kind, K::Asked);
  EXPECT_TRUE(std::get<model::AskWhat::Message>(s.r.asks.back().what.value).no_always_allow);

  // To providers: a connected provider whose link is down is not counted.
  const Sender a = Sender::mailbox("mb-a");
  s.settings.gates.internal_stone = rules::Action::Allow;
  const std::uint64_t U = kSendT + 4'000'000;
  // Four sends are twice the provider's hourly limit of two, but none of them counts while its
  // link is down.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.send(a, "pv-down", U + i).kind, K::ToProvider);
  EXPECT_EQ(s.send(a, "pv-up", U + 10).kind, K::ToProvider);
  EXPECT_EQ(s.send(a, "pv-up", U + 11).kind, K::ToProvider);
  // mb-a has made six sends since U, so this one waits until the minute is over. The refusal then
  // comes from the provider's hourly window and not from the sender's minute window.
  EXPECT_EQ(s.send(a, "pv-up", U + 100'000).kind, K::HourLimited);
}

TEST(BusSend, SentLogKeeps512AndTurnsKeep16) {
  Sending s;
  s.r.mailboxes = {online("mb-a", 1), online("mb-b", 2)};
  // Steps of 10 seconds put no more than six sends in one minute. The 513 sends are one more than
  // the log holds, so m-1 drops out and m-2 is the oldest left.
  for (int i = 0; i < 513; ++i) s.send(Sender::host(), "mb-a", kSendT + i * 10'000);
  EXPECT_EQ(s.r.sent_log.size(), 512u);
  EXPECT_FALSE(model::is_answer(s.r, Sender::mailbox("mb-a"), "host", "m-1"));
  EXPECT_TRUE(model::is_answer(s.r, Sender::mailbox("mb-a"), "host", "m-2"));
  // Turns t0 to t16 are one too many, so t0 goes. Each has its own chain, which lets the lookups
  // below show which turn they hit.
  for (int i = 0; i < 17; ++i) model::note_turn(s.r, "mb-b", "t" + std::to_string(i), Chain{{"mb-" + std::to_string(i)}, 1});
  const auto& turns = model::by_id(s.r, "mb-b")->turns;
  ASSERT_EQ(turns.size(), 16u);
  EXPECT_EQ(turns.front().id, "t1");
  // An unknown id falls back to the chain of the latest turn, so a sender cannot shed its chain by
  // naming a made-up message. Without an id the chain is empty.
  EXPECT_EQ(model::turn_chain(s.r, "mb-b", "t-unknown"), (Chain{{"mb-16"}, 1}));
  EXPECT_EQ(model::turn_chain(s.r, "mb-b", "t5"), (Chain{{"mb-5"}, 1}));
  EXPECT_EQ(model::turn_chain(s.r, "mb-b", std::nullopt), Chain{});
}

TEST(BusIds, ShortIdsAndTimeOrderedIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = short_id("mb-");
    ASSERT_EQ(id.size(), 9u);
    ASSERT_TRUE(id.starts_with("mb-"));
    for (char c : id.substr(3)) ASSERT_NE(kShortIdAlphabet.find(c), std::string_view::npos) << id;
    seen.insert(id);
  }
  // Six random characters may repeat, so a few doubles among 200 are accepted.
  EXPECT_GT(seen.size(), 195u);
  // RFC 9562: version 7, variant 10, 48-bit milliseconds, time-ordered.
  const auto before = now_ms();
  std::string last;
  for (int i = 0; i < 50; ++i) {
    const auto id = new_id("m");
    ASSERT_EQ(id.size(), 38u);
    ASSERT_TRUE(id.starts_with("m-"));
    const auto uuid = ombrel_config_common::Uuid::parse(id.substr(2));
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->to_string(), id.substr(2));  // lower case, hyphenated
    // Index 14 of the hyphenated form, behind the two characters of the prefix, is the version
    // digit.
    EXPECT_EQ(id[2 + 14], '7');
    EXPECT_EQ((uuid->bytes[8] & 0xc0), 0x80);
    // The first 12 hex digits hold the 48-bit time, split by a hyphen after the eighth: 8 digits
    // at index 2, the hyphen at 10, then 4 more at 11.
    const auto ms = std::stoull(id.substr(2, 8) + id.substr(11, 4), nullptr, 16);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, now_ms());
    // Plain string order must follow the order of making, also for ids made within the same
    // millisecond. The empty start value lets the first id pass.
    EXPECT_GT(id, last);
    last = id;
  }
}

TEST(BusNames, SlugsAndLabelsMatchThePythonReference) {
  // name, slug, label (python3 tools/bus_names_ref.py)
  const struct {
    // A slug is cut at 32 and a label at 64 characters, and what the cut leaves at the end is
    // trimmed: 63 y and " z" would end in a blank, so 63 y remain, and 31 q with "-!r" would end
    // in a hyphen, so 31 q remain.
    std::string name, slug, label;
  } cases[] = {
      {"  Build  Bot!!", "build-bot", "Build Bot!!"},
      {"---", "", "---"},
      {"\u0130a", "i-a", "\u0130a"},
      {"Stra\u00dfe", "stra-e", "Stra\u00dfe"},
      {"\u212Aelvin", "kelvin", "\u212Aelvin"},
      {"  \x01one\t  two   three\n", "one-two-three", "one two three"},
      {"\u05e9\u05dc\u05d5\u05dd abc", "abc", "\u05e9\u05dc\u05d5\u05dd abc"},
      {"\u202eevil\u202c", "evil", "\u202eevil\u202c"},
      {"a\u00a0\u2003b\u0085c", "a-b-c", "a b c"},
      {"!!!", "", "!!!"},
      {std::string(70, 'x'), std::string(32, 'x'), std::string(64, 'x')},
      {std::string(63, 'y') + " z", std::string(32, 'y'), std::string(63, 'y')},
      {std::string(31, 'q') + "-!r", std::string(31, 'q'), std::string(31, 'q') + "-!r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::slug(c.name), c.slug) << c.name;
    EXPECT_EQ(model::label(c.name), c.label) << c.name;
    // A slug must come through a second time unchanged.
    EXPECT_EQ(model::slug(model::slug(c.name)), model::slug(c.name)) << c.name;
  }
  Registry r;
  r.mailboxes = {online("mb-a", 1), online("mb-b", 2)};
  r.mailboxes[0].name = "Build Bot";
  r.mailboxes[1].name = "other";
  r.providers = {model::Provider{{}, {}, "pv-build-bot", "build-bot", "", 1, 2}};
  using P = std::vector<std::pair<std::string, std::string>>;
  // Suggestions compare slugs, so the typed text, the mailbox name and the provider name all meet
  // at build-bot. A name whose slug is empty, as in the next line, must match nothing.
  EXPECT_EQ(model::suggest(r, "  BUILD bot "), (P{{"mb-a", "Build Bot"}, {"pv-build-bot", "build-bot"}}));
  EXPECT_EQ(model::suggest(r, "---"), P{});
  EXPECT_EQ(model::address(r, "mb-a"), "mb-a");
  // Names serve for suggestions but are not addresses; just an id resolves.
  EXPECT_EQ(model::address(r, "Build Bot"), std::nullopt);
  EXPECT_EQ(model::address(r, "host"), std::nullopt);
  EXPECT_EQ(model::name_of(r, "pv-build-bot"), "build-bot");
  EXPECT_EQ(model::name_of(r, "mb-gone"), "mb-gone");
}

}  // namespace
}  // namespace bus_model_test
