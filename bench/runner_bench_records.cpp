// Saving and loading the runner's stored records, side by side with bare
// nlohmann::json parse and dump of the same texts:
//   bus.json       100 mailboxes of 16 turns, 1,000 retired addresses,
//                  500 queued, 100 pending, 50 asks
//   settings       200 bus rules and 50 session type overlays (pretty)
//   open sessions  100 persisted sessions (pretty)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "runner/bus/store.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/launch/bus_rules.hpp"
#include "runner/launch/overlays.hpp"

namespace {

namespace json = ombrel_proto::json;
namespace model = ombrel_runner::bus::model;
namespace settings = ombrel_runner::runner_settings;
namespace restore = ombrel_runner::restore;
using ombrel_proto::Sender;

std::string n(std::size_t i) { return std::to_string(i); }

// The index alone decides which optional parts are filled, so the data has the same mix in every
// run. For example, 10 gives a mailbox sender (10 % 3 is 1) and a retry (10 % 5 is 0), but no
// chain and no level.
model::Queued queued(std::size_t i) {
  model::Queued q;
  // The large offset keeps the last group at twelve digits, so all these ids have the same length.
  q.id = "m-0190a7a4-1b2c-7d3e-8f40-" + n(100000000000 + i);
  q.from = i % 3 == 0 ? Sender::host() : i % 3 == 1 ? Sender::mailbox("mb-" + n(i % 100)) : Sender::provider("pv-x");
  q.text = "Please look at the failing test in src/records and tell me what you find, message " + n(i);
  q.at = 1'700'000'000'000 + i;
  if (i % 2) q.chain = {{"mb-" + n(i % 7), "mb-" + n(i % 11)}, 1};
  if (i % 5 == 0) q.retry = {2, 1'700'000'100'000, 1'700'000'050'000};
  if (i % 4 == 0) q.level = ombrel_proto::BusLevel::hi;
  return q;
}

model::Registry big_registry() {
  model::Registry r = model::new_registry();
  for (std::size_t m = 0; m < 100; ++m) {
    model::Mailbox box;
    // The queues, pending messages and asks below use the same offset of 100,000, so their mailbox
    // ids are those of mailboxes made here.
    box.id = "mb-" + n(100000 + m);
    box.name = "session " + n(m);
    box.kind = m % 2 ? "claude" : "codex";
    box.durable = "sid:" + std::string(32, 'a');
    // True for 34 of the 100 mailboxes; the others keep the field as it was.
    if (m % 3 == 0) box.offline_since = 1'700'000'000'000 + m;
    // Every fourth mailbox, 25 in all, is permanent, so both kinds of retention are written and
    // read.
    box.retention = m % 4 ? ombrel_proto::Retention::of_hours(24) : ombrel_proto::Retention::permanent();
    for (std::size_t t = 0; t < 16; ++t) box.turns.push_back({"m-turn-" + n(m * 16 + t), {{"mb-" + n(t)}, 1}});
    r.mailboxes.push_back(std::move(box));
  }
  // The remainder spreads the messages evenly, five to a mailbox: 7, 107, 207, 307 and 407 all go
  // to `mb-100007`.
  for (std::size_t i = 0; i < 500; ++i) r.queues["mb-" + n(100000 + i % 100)].push_back(queued(i));
  for (std::size_t i = 0; i < 100; ++i) {
    model::Pending p;
    // Starting at 1,000 keeps these message ids apart from those of the 500 queued ones.
    p.q = queued(1000 + i);
    p.stage = i % 2 ? ombrel_proto::Via::Taken : ombrel_proto::Via::Sent;
    p.since = 1'700'000'000'000 + i;
    p.owner = "link-" + n(i);
    r.pending["mb-" + n(100000 + i % 100)].push_back(std::move(p));
  }
  for (std::size_t i = 0; i < 50; ++i) {
    model::Ask a;
    a.id = "a-" + n(i);
    a.from = "mb-" + n(100000 + i);
    a.at = 1'700'000'000'000 + i;
    // Odd asks are spawns and even ones are messages, 25 of each, so both alternatives of the
    // value are covered.
    if (i % 2) {
      a.what.value = ombrel_proto::AskWhat::Spawn{"claude", "/home/u/project-" + n(i), "needs a helper"};
    } else {
      a.what.value = ombrel_proto::AskWhat::Message{"host", "may I?", {}, ombrel_proto::BusLevel::norm, false};
    }
    r.asks.push_back(std::move(a));
  }
  // The retired ids start at 200,000, clear of the mailboxes in use, which end at 100,099.
  for (std::size_t i = 0; i < 1000; ++i)
    r.retired["conversation-" + n(i)] = {"mb-" + n(200000 + i), 1'700'000'000'000 + i};
  return r;
}

// Holds the two parts that are read and written as one object, so that one text and one record
// shape cover both.
struct SettingsPart {
  std::vector<settings::SessionTypeOverlay> session_types;
  settings::BusRules bus;
};
// Gives the field table below a function with exactly this signature to name. The call needs its
// `settings::` prefix, because this function bears the same name.
json::Status read_overlays(json::Source& s, std::vector<settings::SessionTypeOverlay>& v) {
  return settings::read_overlays(s, v);
}
// The keys must match those `settings_text` writes by hand, or the load would not find what the
// save produced.
constexpr json::FieldDesc kSettingsFields[] = {
    json::field<&SettingsPart::session_types, &read_overlays>("session_types", json::Presence::Defaulted),
    json::field<&SettingsPart::bus>("bus", json::Presence::Defaulted),
};
const json::RecordShape kSettingsPart{"struct", "SettingsSidecar", kSettingsFields};

// Varies the optional fields by index: half of the overlays have a program, every third has resume
// arguments, and every fifth, ten in all, is disabled.
SettingsPart big_settings() {
  SettingsPart s;
  for (std::size_t i = 0; i < 50; ++i) {
    settings::SessionTypeOverlay o;
    o.id = "type-" + n(i);
    o.label = "Type " + n(i);
    if (i % 2) o.program = "/usr/local/bin/agent-" + n(i);
    o.args = std::vector<std::string>{"--model", "big", "--flag-" + n(i)};
    if (i % 3 == 0) o.resume_args = std::vector<std::string>{"--resume"};
    o.enabled = i % 5 != 0;
    s.session_types.push_back(std::move(o));
  }
  for (std::size_t i = 0; i < 200; ++i) {
    // The values are given by position, so their order has to follow the rule type. The remainder
    // yields actions 0 to 2; 50 of the 200 rules come from an answer and 67 carry a level.
    s.bus.rules.push_back({"r-" + n(100000 + i), i % 2 ? "*" : "mb-" + n(i), "kind:claude",
                           static_cast<ombrel_proto::Action>(i % 3), settings::RuleScope::No,
                           i % 4 ? settings::BusRuleOrigin::user() : settings::BusRuleOrigin::answered("a-" + n(i)),
                           1'700'000'000'000 + i,
                           i % 3 ? std::optional<ombrel_proto::BusLevel>() : ombrel_proto::BusLevel::hi});
  }
  return s;
}

// Formats the value anew on each call, which is what the save benchmark times; `settings_file`
// keeps one such text for the others. The writer appends to `out`, and each key has to be followed
// by its value before the next key.
std::string settings_text(const SettingsPart& s) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object().key("session_types");
  settings::write_overlays(w, s.session_types);
  w.key("bus");
  settings::write(w, s.bus);
  w.end_object();
  return out;
}

std::vector<restore::PersistedSession> big_sessions() {
  std::vector<restore::PersistedSession> out;
  for (std::size_t i = 0; i < 100; ++i) {
    restore::PersistedSession s;
    // Random ids make the text differ from run to run, but an id always takes the same space, so
    // its length does not change.
    s.session_id = ombrel_config_common::Uuid::v4();
    s.session_type = i % 2 ? "claude" : "codex";
    s.agent = s.session_type;
    s.cwd = "/home/u/work/project-" + n(i);
    // Has to be set before `launch` below, whose argument list takes a copy of it.
    s.prior = "0190a7a4-1b2c-7d3e-8f40-" + n(100000000000 + i);
    s.name = "Fix the flaky test " + n(i);
    s.params = {{"model", "big"}, {"effort", "high"}};
    s.last_ts = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    s.launch = {
        "0.8.7", "/usr/local/bin/claude", {"--plugin-dir", "/x/y", "--resume", s.prior}, "0123456789abcdef", false};
    out.push_back(std::move(s));
  }
  return out;
}

// This and the functions after it build their value on first use and then share it. A text asks
// for the value it is made from, so any benchmark can run alone or in any order; all of them only
// read the data.
const model::Registry& registry() {
  static const model::Registry r = big_registry();
  return r;
}
const std::string& bus_text() {
  static const std::string t = ombrel_runner::bus::store::to_json(registry());
  return t;
}
const SettingsPart& settings_value() {
  static const SettingsPart s = big_settings();
  return s;
}
// The stored text that the load and both bare benchmarks work on, and the size used for the save's
// rate.
const std::string& settings_file() {
  static const std::string t = settings_text(settings_value());
  return t;
}
const std::vector<restore::PersistedSession>& sessions() {
  static const auto s = big_sessions();
  return s;
}
const std::string& sessions_file() {
  static const std::string t = restore::file_text(sessions());
  return t;
}

// Called after the loop, when the number of passes is final. A save is counted with the stored
// text's size, which fits because each pass writes the same value.
void bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- bus.json ----

void BM_BusSave(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrel_runner::bus::store::to_json(registry()));
  bytes(state, bus_text());
}
BENCHMARK(BM_BusSave);

void BM_BusDumpBare(benchmark::State& state) {
  // Parsed before the loop, so only the dump is timed.
  const auto tree = nlohmann::json::parse(bus_text());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  bytes(state, bus_text());
}
BENCHMARK(BM_BusDumpBare);

void BM_BusLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ombrel_runner::bus::store::from_json(bus_text());
    // A text that cannot be read shows up as an error instead of as a very fast load.
    if (!r) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(r);
  }
  bytes(state, bus_text());
}
BENCHMARK(BM_BusLoad);

void BM_BusParseBare(benchmark::State& state) {
  // The temporary tree is freed before the pass ends, so tearing it down is timed too, just as the
  // loaded registry is in `BM_BusLoad`.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bus_text()));
  bytes(state, bus_text());
}
BENCHMARK(BM_BusParseBare);

// ---- settings ----

void BM_SettingsSave(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings_text(settings_value()));
  bytes(state, settings_file());
}
BENCHMARK(BM_SettingsSave);

void BM_SettingsDumpBare(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(settings_file());
  // Indented by two spaces, because the save it is compared with writes the pretty layout; the
  // dump of the bus text has no indentation.
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump(2));
  bytes(state, settings_file());
}
BENCHMARK(BM_SettingsDumpBare);

void BM_SettingsLoad(benchmark::State& state) {
  for (auto _ : state) {
    json::TextSource src(settings_file());
    // A new value in each pass, so the vectors start out empty and the load pays for filling them
    // every time.
    SettingsPart s;
    auto ok = json::read_record(src, kSettingsPart, s);
    if (!ok) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(s);
  }
  bytes(state, settings_file());
}
BENCHMARK(BM_SettingsLoad);

void BM_SettingsParseBare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(settings_file()));
  bytes(state, settings_file());
}
BENCHMARK(BM_SettingsParseBare);

// ---- open sessions ----

void BM_SessionsSave(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(restore::file_text(sessions()));
  bytes(state, sessions_file());
}
BENCHMARK(BM_SessionsSave);

void BM_SessionsDumpBare(benchmark::State& state) {
  // The tree comes from the text the runner's own code wrote, so both sides of the comparison hold
  // the same content.
  const auto tree = nlohmann::json::parse(sessions_file());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump(2));
  bytes(state, sessions_file());
}
BENCHMARK(BM_SessionsDumpBare);

void BM_SessionsLoad(benchmark::State& state) {
  for (auto _ : state) {
    // Despite the names, what is passed is the text held in memory, not a path, so finding and
    // opening a file is not part of the loop.
    auto s = restore::parse_file(sessions_file());
    if (!s) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(s);
  }
  bytes(state, sessions_file());
}
BENCHMARK(BM_SessionsLoad);

void BM_SessionsParseBare(benchmark::State& state) {
  // Builds only the generic tree, without turning it into `PersistedSession` values; the gap to
  // the load above is the price of that step and of the different reader.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(sessions_file()));
  bytes(state, sessions_file());
}
BENCHMARK(BM_SessionsParseBare);

}  // namespace
