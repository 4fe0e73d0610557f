// Random sequences of bus operations, saving and loading among them, checked
// after every step against a shadow of where each admitted message must be
// and against the registry's bounds. The seed is printed on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "bus_model_support.hpp"
#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/expiry.hpp"
#include "runner/bus/model/held_lines.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/providers.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/bus/store.hpp"

namespace bus_model_test {
namespace {

using model::Outcome;
using K = Outcome::Kind;

// Plays random bus operations on one registry and keeps a second, simpler account of them to
// compare with. step() moves the clock, runs one operation and updates tracked, the ids that must
// still be somewhere; check() then collects the ids from the queues, pending and engine_hand and
// demands the same set. An operation that ends a message must therefore erase its id in the same
// step, mostly through out(). The test at the end calls step() and check() in turn, then feeds
// damaged copies of the saved text to the reader.
struct Sim {
  // Each random choice draws from this one generator, so a seed replays a run exactly. Adding,
  // removing or reordering a draw changes what a given seed does.
  std::mt19937_64 rng;
  Registry r = model::new_registry();
  rules::BusRules settings;
  std::uint64_t now = 1'700'000'000'000;
  // Shared by mailbox, message, line and ask ids and never reset, so a loaded registry cannot meet
  // an id it has already seen.
  int next = 0;
  std::vector<model::LiveSession> sessions;  // one per conversation slot
  // Parallel to sessions: the same index is the same slot.
  std::vector<bool> running;
  std::vector<model::ProviderSpec> specs;
  std::set<std::string> tracked;                             // admitted, not yet out
  std::map<std::string, std::vector<Queued>> engine_hand;    // taken to hand
  std::map<std::string, std::vector<std::uint64_t>> counted; // sender -> accepted send times
  std::vector<std::string> log;

  // Makes three to eight sessions. Odd slots are codex with a durable id, even ones claude
  // without, and slots 0, 3 and 6 get a name, so mailboxes are matched with and without each.
  explicit Sim(std::uint64_t seed) : rng(seed) {
    const auto n = 3 + rng() % 6;
    for (std::size_t i = 0; i < n; ++i) {
      model::LiveSession s;
      s.kind = i % 2 ? "codex" : "claude";
      s.agent = s.kind;
      s.name = i % 3 ? "" : "Name " + std::to_string(i);
      s.folder = "proj" + std::to_string(i);
      if (i % 2) s.durable = "conv-" + std::to_string(i);
      s.session_id = sid(static_cast<std::uint8_t>(i + 1));
      sessions.push_back(s);
      running.push_back(true);
    }
    for (std::size_t i = 0, m = rng() % 3; i < m; ++i) specs.push_back({"p" + std::to_string(i), "", 3, i == 0});
    model::set_providers(r, specs);
    // Only links that are Down are raised; a provider whose link is Program has none to raise.
    for (auto& p : r.providers)
      if (p.link == model::Provider::Down) p.link = model::Provider::Up;
    settings.gates.stone_internal = rules::Action::Allow;
    settings.gates.internal_stone = rules::Action::Allow;
    // One rule asks instead of allowing, so that r.asks fills during a run.
    settings.rules = {ombrel_runner::runner_settings::BusRule{"r-1", "kind:codex", "*", rules::Action::Ask}};
    reconcile();
  }

  // Returns 0 for an empty range instead of dividing by zero, and draws nothing then. Callers that
  // index with the result still have to check for an empty container.
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  // True once in `in` calls on average, so coin(6) is one in six and not an even chance.
  bool coin(int in = 2) { return pick(in) == 0; }

  // Hands the registry the running slots as live sessions, with mail off for about one in six and
  // consent missing for one in twelve, drawn anew on each call. Messages the registry gives up as
  // a result leave tracked here.
  void reconcile() {
    std::vector<model::LiveSession> live;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (!running[i]) continue;
      auto s = sessions[i];
      s.mail_on = !coin(6);
      s.consent = !coin(12);
      live.push_back(s);
    }
    int made = 0;
    // next alone keeps the ids unique, since made starts again at zero on each call.
    const auto changes = model::reconcile(r, live, now, [&] { return "mb-" + std::to_string(++made) + "x" + std::to_string(next++); });
    for (const auto& c : changes)
      if (c.kind == model::MailboxChange::Kind::Offline) out(model::take_coming_up(r, c.id));
    out(model::take_no_consent(r));
  }

  std::string mailbox() { return r.mailboxes.empty() ? "mb-none" : r.mailboxes[pick(r.mailboxes.size())].id; }
  // Seven in ten addresses are real mailboxes; the rest are split between the user, a provider and
  // an id that does not exist. Without providers, that share falls through to a mailbox.
  std::string address() {
    const auto k = pick(10);
    if (k == 0) return "host";
    if (k == 1 && !r.providers.empty()) return r.providers[pick(r.providers.size())].id;
    if (k == 2) return "mb-nowhere";
    return mailbox();
  }

  void out(const std::vector<Queued>& gone) {
    for (const auto& q : gone) tracked.erase(q.id);
  }
  void out(const std::vector<std::pair<std::string, Queued>>& gone) {
    for (const auto& [m, q] : gone) tracked.erase(q.id);
  }

  // A set, so an id held in two places shows once. Duplicates are caught by check(), which counts.
  std::set<std::string> present() const {
    std::set<std::string> ids;
    for (const auto& [m, q] : r.queues)
      for (const auto& x : q) ids.insert(x.id);
    for (const auto& [m, p] : r.pending)
      for (const auto& x : p) ids.insert(x.q.id);
    for (const auto& [m, h] : engine_hand)
      for (const auto& x : h) ids.insert(x.id);
    return ids;
  }

  // before_pending is counted after send_in has run and so includes the message just queued, which
  // is why a value equal to queue_max passes.
  void note_outcome(const Outcome& o, const std::string& from, const std::string& to, std::uint64_t before_pending) {
    if (o.kind == K::Queued) {
      tracked.insert(o.msg_id);
      ASSERT_LE(before_pending, r.limits.queue_max) << "queued past the limit";
    }
    // Any outcome but Limited counts toward the sender's rate when the address exists, even if the
    // message was not queued.
    if (o.kind != K::Limited && (to == "host" || model::address(r, to))) counted[from].push_back(now);
  }

  void step() {
    // One step in four may jump up to 400 seconds, past the 300-second expiry; the others stay
    // below 20 seconds, so that several sends fall within one minute and meet the rate limit.
    now += pick(4) == 0 ? pick(400'001) : pick(20'000);
    const auto op = pick(24);
    log.push_back(std::to_string(op));
    switch (op) {
      case 0:
      case 1:
      case 2: {  // a session's or the user's send
        const bool user = coin(4);
        const auto from = user ? Sender::host() : Sender::mailbox(mailbox());
        const auto to = address();
        BusLevel level(static_cast<BusLevel::Value>(pick(4)));
        const auto id = "m-" + std::to_string(++next);
        std::optional<Chain> chain;
        // One session send in three carries on the chain of the sender's turn, so that chains can
        // grow.
        if (!user && coin(3)) chain = model::turn_chain(r, from.id, std::nullopt);
        auto o = model::send_in(r, settings, from, to, "t", now, id, std::nullopt, chain, level);
        std::uint64_t waiting = 0;
        if (auto p = r.pending.find(to); p != r.pending.end()) waiting += p->second.size();
        if (auto q = r.queues.find(to); q != r.queues.end()) waiting += q->second.size();
        if (!user) note_outcome(o, from.id, to, waiting);
        else if (o.kind == K::Queued) tracked.insert(o.msg_id);
        if (user) model::log_host(r, ombrel_proto::BusMessage{id, now, "host", "", to, "", "t", std::nullopt, {}});
        break;
      }
      case 3: {  // a provider's send
        if (r.providers.empty()) break;
        const auto p = r.providers[pick(r.providers.size())].id;
        BusLevel level = BusLevel::norm;
        const auto to = mailbox();
        auto o = model::send_from_provider(r, settings, p, to, "t", now, "m-" + std::to_string(++next), std::nullopt,
                                           coin(3), level);
        if (o.kind == K::Queued) tracked.insert(o.msg_id);
        break;
      }
      case 4:
      case 5: {  // flush a link
        const auto m = mailbox();
        // The result is not needed: messages only move from the queue to pending, so tracked stays
        // as it is.
        model::to_link(r, m, coin() ? "o1" : "o2", now);
        break;
      }
      case 6: {
        const auto m = mailbox();
        // One hand at a time for each mailbox. A second take would overwrite the first batch in
        // engine_hand, and its messages would seem to vanish.
        if (engine_hand.contains(m)) break;
        auto got = model::take_to_hand(r, m, now);
        if (!got.empty()) engine_hand[m] = std::move(got);
        break;
      }
      case 7: {  // the engine settles its hand
        if (engine_hand.empty()) break;
        auto it = engine_hand.begin();
        if (coin()) {
          // Requeued messages stay tracked since they are back in the registry; the other branch
          // counts them as delivered.
          model::requeue(r, it->first, std::move(it->second));
        } else {
          out(it->second);
        }
        // Must come before the next line, which destroys the key that it->first refers to.
        r.in_hand.erase(it->first);
        engine_hand.erase(it);
        break;
      }
      case 8:
      case 9: {  // the plugin's answers about one message in hand
        if (r.pending.empty()) break;
        auto it = std::next(r.pending.begin(), static_cast<std::ptrdiff_t>(pick(r.pending.size())));
        if (it->second.empty()) break;
        const auto m = it->first;
        // The mailbox id and the entry are copied because the calls below can remove the entry,
        // and the mailbox's whole list with it.
        const auto e = it->second[pick(it->second.size())];
        switch (pick(6)) {
          case 0: model::taken(r, m, e.q.id, now); break;
          case 1: if (auto q = model::done(r, m, e.q.id)) tracked.erase(q->id); break;
          case 2: model::refused(r, m, e.q.id, now); break;
          // Passes the entry's own since as token, so the timer matches this very hand-over.
          case 3: model::not_taken(r, m, e.q.id, e.since, now); break;
          case 4: model::briefed(r, m, e.q.id, "n", now); break;
          case 5:
          {
            // Set by hand so that withdrawn can succeed at all here; it still refuses a message
            // that is not the user's.
            it->second.front().whole = true;
            const auto front = it->second.front().q.id;
            if (model::withdrawn(r, m, front)) tracked.erase(front);
          }
            break;
        }
        break;
      }
      case 10: {
        const auto m = mailbox();
        if (coin()) model::link_up(r, m, coin() ? "o1" : "o2"); else model::link_down(r, m);
        break;
      }
      case 11: {  // cancel a random queued message by its sender
        if (r.queues.empty()) break;
        auto it = std::next(r.queues.begin(), static_cast<std::ptrdiff_t>(pick(r.queues.size())));
        if (it->second.empty()) break;
        // A copy, because cancel removes the queued message whose sender and id it is given.
        const auto q = it->second[pick(it->second.size())];
        if (model::cancel(r, q.from, q.id)) tracked.erase(q.id);
        break;
      }
      case 12:
      case 13: {  // sessions start and end
        const auto i = pick(sessions.size());
        running[i] = !running[i];
        if (coin(3)) sessions[i].name = coin() ? "" : "renamed \u0130 " + std::to_string(next);
        reconcile();
        model::withhold_offline(r, coin() ? std::set<std::string, std::less<>>{} : std::set<std::string, std::less<>>{"codex"});
        // Asked again after withhold_offline, so that messages it gives up leave tracked before
        // check() runs.
        out(model::take_no_consent(r));
        break;
      }
      case 14: {
        const auto m = mailbox();
        if (auto removed = model::remove(r, m, now)) out(removed->undelivered);
        break;
      }
      case 15: {
        // A random set of linked mailboxes, unrelated to the link calls of case 10, so expiry
        // meets both kinds.
        std::set<std::string, std::less<>> linked;
        for (const auto& m : r.mailboxes)
          if (coin()) linked.insert(m.id);
        for (const auto& u : model::expire_messages(r, now, linked)) tracked.erase(u.id);
        for (const auto& [m, q] : r.queues) {
          const auto* mb = model::by_id(r, m);
          const bool open = linked.contains(m) && !(mb && mb->mail_off);
          for (const auto& x : q)
            ASSERT_TRUE(now < x.at + 300'000 || (open && (x.retry.refused == 0 || now < x.retry.since + 300'000)))
                << x.id;
        }
        model::expire_asks(r, now);
        break;
      }
      case 16:
        for (const auto& removal : model::sweep(r, now)) out(removal.undelivered);
        break;
      case 17: {
        const auto m = mailbox();
        const auto k = pick(3);
        if (k == 0) model::hold_line(r, m, model::Line{"m-l" + std::to_string(++next), "line", {}});
        if (k == 1) model::take_lines(r, m);
        // Taking and returning at once must keep the lines within their cap.
        if (k == 2) model::return_lines(r, m, model::take_lines(r, m));
        break;
      }
      case 18:
        model::ask_spawn(r, mailbox(), "claude", "/w", "why", now, "a-" + std::to_string(++next));
        model::ask_end(r, mailbox(), "why", now, "a-" + std::to_string(++next));
        break;
      case 19: {
        if (r.providers.empty()) break;
        const auto p = r.providers[pick(r.providers.size())].id;
        // forget_provider returns only a count, so the ids that went are found by comparing the
        // places before and after.
        const auto before = present();
        const auto n = model::forget_provider(r, p, now);
        const auto after = present();
        std::size_t gone = 0;
        for (const auto& id : before)
          if (!after.contains(id)) {
            tracked.erase(id);
            ++gone;
          }
        // At most, not exactly: n also counts the provider's open asks, which are not tracked
        // messages.
        ASSERT_LE(gone, n);
        break;
      }
      case 20:
        if (!r.host.empty()) model::host_status(r, r.host[pick(r.host.size())].msg_id, ombrel_proto::BusMessageStatus::Taken{});
        model::take_host_changed(r);
        break;
      default: {  // save and load, as a restart does
        // The hand lives outside the registry and is not saved. Its messages go back to the queue
        // first, or the load would lose them while tracked still lists them.
        for (auto& [m, h] : engine_hand) model::requeue(r, m, std::move(h));
        engine_hand.clear();
        r.in_hand.clear();
        const auto text = store::to_json(r);
        auto read = store::from_json(text);
        ASSERT_TRUE(read) << read.error().to_string();
        ASSERT_EQ(store::to_json(*read), text);
        // Taken before r is replaced; whatever the load drops is then removed from tracked.
        const auto before = present();
        r = model::loaded(std::move(*read), Limits{}, now);
        for (const auto& id : before)
          if (!present().contains(id)) tracked.erase(id);  // orphan queues
        model::set_providers(r, specs);
        // The rate check starts afresh after a load, so earlier sends are not added to later ones.
        counted.clear();
        // A running slot survives with a chance of 1/3 + 2/3 * 2/3, or 7/9. A stopped one stays
        // stopped; only case 13 starts it again.
        for (std::size_t i = 0; i < running.size(); ++i) running[i] = running[i] && coin(3) ? true : (running[i] && !coin(3));
        reconcile();
        break;
      }
    }
  }

  void check() {
    std::map<std::string, int> seen;
    for (const auto& [m, q] : r.queues)
      for (const auto& x : q) ++seen[x.id];
    for (const auto& [m, p] : r.pending)
      for (const auto& x : p) ++seen[x.q.id];
    for (const auto& [m, h] : engine_hand)
      for (const auto& x : h) ++seen[x.id];
    for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << id << " in two places";
    std::set<std::string> places;
    for (const auto& [id, n] : seen) places.insert(id);
    // Catches both directions: an id left in tracked was lost by the registry, and one only in
    // places was brought back or never admitted.
    ASSERT_EQ(places, tracked) << "a message appeared or vanished";
    for (const auto& [m, l] : r.lines) ASSERT_LE(l.size(), 5u);
    ASSERT_LE(r.host.size(), 200u);
    std::set<std::string> host_ids;
    for (const auto& h : r.host) ASSERT_TRUE(host_ids.insert(h.msg_id).second);
    ASSERT_LE(r.sent_log.size(), 512u);
    ASSERT_LE(r.asks.size(), 50u);
    ASSERT_LE(r.retired.size(), 1000u);
    for (const auto& m : r.mailboxes) ASSERT_LE(m.turns.size(), 16u);
    // Windows starting at each counted send are enough, as the fullest minute can always be moved
    // to begin at one. The end is open: sends at 0 and 60'000 fall in different windows.
    for (const auto& [sender, times] : counted) {
      for (std::size_t i = 0; i < times.size(); ++i) {
        const auto n = std::count_if(times.begin(), times.end(),
                                     [&](std::uint64_t t) { return t >= times[i] && t < times[i] + 60'000; });
        ASSERT_LE(n, 6) << sender;
      }
    }
    for (const auto& [m, q] : r.queues) {
      const auto ordered = model::order(q, now);
      std::vector<std::size_t> positions;
      for (const auto& [pos, level] : ordered) {
        positions.push_back(pos);
        BusLevel highest = BusLevel::lo;
        for (const auto& x : q)
          if (x.from == q[pos].from) {
            // A lo message counts as norm once it is 600 seconds old. A message may be ordered at
            // its sender's highest waiting level but not above it, so one sender's urgency cannot
            // lift another's mail.
            const BusLevel aged = x.level == BusLevel::lo && now >= x.at + 600'000 ? BusLevel::norm : x.level;
            highest = std::max(highest, aged);
          }
        ASSERT_LE(level, highest);
      }
      // Sorted, the positions must read 0, 1, 2 and so on, so none appears twice and none is
      // skipped.
      std::sort(positions.begin(), positions.end());
      for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i);
    }
    const auto text = store::to_json(r);
    auto again = store::from_json(text);
    ASSERT_TRUE(again);
    // Writing what was just read must give the same text, so nothing in the saved form is lost or
    // reordered.
    ASSERT_EQ(store::to_json(*again), text);
  }
};

class BusModelRandom : public testing::TestWithParam<std::uint64_t> {};

TEST_P(BusModelRandom, ShadowAndBoundsHoldAfterEveryStep) {
  for (int run = 0; run < 25; ++run) {
    // 25 runs for each parameter, a thousand apart, so the seeds do not overlap: parameter 2 uses
    // 2000 to 2024.
    const std::uint64_t seed = GetParam() * 1000 + static_cast<std::uint64_t>(run);
    Sim state(seed);
    for (int i = 0; i < 300; ++i) {
      state.step();
      // An ASSERT inside step() or check() leaves only that function, so the failure has to be
      // looked for here to stop the run and print its seed.
      if (testing::Test::HasFatalFailure()) {
        FAIL() << "seed " << seed << " step " << i;
      }
      state.check();
      if (testing::Test::HasFatalFailure()) {
        FAIL() << "seed " << seed << " step " << i << " op " << state.log.back();
      }
    }
    // Mutated files read or fail, never crash.
    const auto text = store::to_json(state.r);
    for (int m = 0; m < 30 && !text.empty(); ++m) {
      std::string bent = text;
      for (int k = 0, n = 1 + static_cast<int>(state.rng() % 4); k < n; ++k) {
        const auto at = state.rng() % bent.size();
        switch (state.rng() % 3) {
          case 0: bent[at] = "{}[],:\"0123456789-.e\"tfn"[state.rng() % 24]; break;
          case 1: bent.erase(at, 1 + state.rng() % 8); break;
          case 2: bent.insert(at, bent.substr(state.rng() % bent.size(), state.rng() % 16)); break;
        }
        // Keeps the next edit from taking a remainder by zero.
        if (bent.empty()) bent = "{";
      }
      // Damaged text may still parse. It must then get through loaded and be writable again, even
      // if its contents make no sense.
      if (auto read = store::from_json(bent)) {
        const auto back = model::loaded(std::move(*read), Limits{}, state.now);
        EXPECT_FALSE(store::to_json(back).empty());
      }
    }
    std::string junk;
    // Any byte values, so often not valid UTF-8; slugging a slug must change nothing even then.
    for (int i = 0; i < 40; ++i) junk.push_back(static_cast<char>(state.rng() % 256));
    EXPECT_EQ(model::slug(model::slug(junk)), model::slug(junk)) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BusModelRandom, testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace bus_model_test
