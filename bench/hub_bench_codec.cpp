// The hub's event reader beside two untyped parses of the same bytes:
// nlohmann::json::parse (a value tree) and the JSON kit's parse_content (the
// buffered content the reader itself builds).
//
//   context: a batch of 64 "context" events as the runner writes them (every
//   member present, some optional ones left out).
//   bus_state: one "bus_state" event with 50 mailboxes, 20 asks and 10
//   providers (about 14 KB).
// Goals: the typed read ≤ 2.0× nlohmann::json::parse and ≤ 1.3× parse_content.
//
// Requests, refusals, control messages and stored documents, each beside
// nlohmann::json on the same bytes:
//
//   auth_attach, auth_spawn16: read_for_authorization of an "attach" and of
//   a "spawn_with_params" with 16 parameter pairs ≤ 1.5× nlohmann::json::parse;
//   the envelope peek of the same bodies ≤ 0.5× that parse.
//   refusal: the error reply frame of a refusal ≥ 5 M/s and ≤ 0.3×
//   nlohmann::ordered_json::dump() of the same reply (built beforehand).
//   stored_256k: a 256 KiB workspace document written ≤ 1.0× dump() of the
//   same two members; read back beside nlohmann::json::parse.
//   control_put: a put_workspace control message read beside nlohmann::json::parse.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/authz.hpp"
#include "hub/codec/control_hello.hpp"
#include "hub/codec/event.hpp"
#include "hub/codec/request.hpp"
#include "hub/codec/stored.hpp"
#include "proto/request.hpp"
#include "proto/event.hpp"
#include "proto/json_content.hpp"

namespace p = ombrel_proto;
namespace codec = ombrel_hub_engine::codec;

namespace {

// Overwrites only the last two bytes of a fixed UUID with the low 16 bits of n, high byte first,
// so ids are repeatable between runs and distinct for n below 65,536. For n = 63 the text ends in
// 003f, for n = 258 in 0102. Larger values wrap round and repeat.
p::Uuid id_of(std::uint64_t n) {
  p::Uuid u = p::Uuid::parse("6f9619ff-8b86-4011-b42d-00c04fc90000").value();
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

std::vector<std::string> context_events() {
  std::vector<std::string> out;
  // The moduli give a repeating mix instead of 64 equal texts. The value 92 and "settings" go
  // together: 48 events carry both, and the 16 where i is a multiple of 4 have an absent optional
  // and an empty string. The optional 1 is set in the 32 odd events, and the last member is absent
  // in all 64. The initialiser is positional, so its order must follow the member order of
  // Context.
  for (std::uint64_t i = 0; i < 64; ++i) {
    p::Event::Context c{id_of(i), 150000 + i, 200000, 1700000000000 + static_cast<std::int64_t>(i),
                        i % 2 ? "claude-opus-4" : "gpt-5-codex", i % 3 ? "model" : "env",
                        180000, 1700000000100, 300, 1700000000200,
                        i % 4 ? std::optional<std::uint8_t>(92) : std::nullopt,
                        i % 4 ? "settings" : "", static_cast<std::uint32_t>(i % 5),
                        i % 2 ? std::optional<std::uint32_t>(1) : std::nullopt, std::nullopt};
    // The text comes from the protocol's own writer, so a change to the written form also changes
    // the bytes that all the context benchmarks read.
    out.push_back(p::event_text(p::Event{c}));
  }
  return out;
}

std::string bus_state_event() {
  p::BusState s;
  // Each optional hangs on its own divisor, so mailboxes differ in which members they carry: of
  // the 50, 17 have the first time (i % 3 == 0), 10 the second, 9 the urgent entry and 6 the
  // mail-off note. Mailbox 0 has all four, mailbox 1 none.
  for (std::uint64_t i = 0; i < 50; ++i) {
    p::BusMailbox m{"mb-" + std::to_string(i), "agent " + std::to_string(i),
                    i % 2 ? "claude" : "codex", id_of(i),
                    i % 3 ? std::nullopt : std::optional<std::uint64_t>(1700000000000 + i),
                    i % 5 ? std::nullopt : std::optional<std::uint64_t>(1700003600000),
                    i % 7 == 0, static_cast<std::uint32_t>(i % 4),
                    i % 6 ? std::nullopt
                          : std::optional<p::BusUrgent>(p::BusUrgent{"host", "you", 1700000000000}),
                    i % 9 ? std::nullopt : std::optional<std::string>("mail is off for this session")};
    s.mailboxes.push_back(std::move(m));
  }
  for (std::uint64_t i = 0; i < 20; ++i) {
    p::BusAsk a{"ask-" + std::to_string(i), "mb-" + std::to_string(i), "agent " + std::to_string(i),
                1700000000000 + i, 1700000300000 + i, {}};
    // Cycles through the three alternatives of the ask, so the reader has to pick between them: of
    // 20 asks, 7 are messages, 7 are spawns and 6 are session ends. The last flag of a message is
    // true for i = 0, 6, 12 and 18 and false for 3, 9 and 15.
    switch (i % 3) {
      case 0: a.what = p::BusAsk::Message{"mb-1", "agent 1", "please look at the failing test", false, i % 2 == 0}; break;
      case 1: a.what = p::BusAsk::Spawn{"claude", "/home/ann/work/project", "to review"}; break;
      default: a.what = p::BusAsk::EndSession{id_of(i), "finished"}; break;
    }
    s.asks.push_back(std::move(a));
  }
  s.queue_max = 200;
  for (std::uint64_t i = 0; i < 10; ++i) {
    // The optional bool takes all three states: absent for i = 0, 3, 6 and 9, true for 2, 4 and 8,
    // false for 1, 5 and 7. The closing time is present only for 0, 4 and 8.
    s.providers.push_back(p::BusProvider{"prov-" + std::to_string(i), "Provider " + std::to_string(i),
                                         i % 2 ? "pages the on-call person" : "", 60,
                                         i % 3 ? std::optional<bool>(i % 2 == 0) : std::nullopt,
                                         i % 4 ? std::nullopt : std::optional<std::uint64_t>(1700000000000)});
  }
  return p::event_text(p::Event{p::Event::BusState{std::move(s)}});
}

// Both sets are built during static initialisation, before main runs the benchmarks, so composing
// the texts is never timed. The single bus state is wrapped in a vector to go through the same
// helpers as the 64 context events.
const std::vector<std::string> kContext = context_events();
const std::vector<std::string> kBusState = {bus_state_event()};

// Adds up the lengths of one pass over the set. The helpers call it after their timed loop and
// multiply by the iteration count, so the sum costs the measurement nothing.
std::int64_t bytes_of(const std::vector<std::string>& texts) {
  std::int64_t n = 0;
  for (const auto& t : texts) n += static_cast<std::int64_t>(t.size());
  return n;
}

// One iteration reads the whole set, so the time per iteration is for 64 events with kContext but
// for one with kBusState; the items rate is per event in both cases. The result dies inside the
// loop, which puts freeing it into the timing, as in the nlohmann and fresh Content variants.
void read_typed(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto e = codec::read_event(t);
      if (!e) state.SkipWithError(e.error().message.c_str());
      // Makes the compiler treat the result as used; without it the read could be optimised away
      // in part or whole.
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(texts));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void parse_nlohmann(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const auto& t : texts) {
      // With its default arguments parse() throws on malformed text, so there is no result to test
      // here as there is for the other readers.
      auto v = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(texts));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

// The kit's untyped parse: into a fresh Content per text, as a caller that
// keeps the value would, or into one Content cleared and reused (no
// allocation once it has grown), the cheapest form of the same parse.
void parse_kit_content(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const auto& t : texts) {
      ombrel_proto::json::Content content;
      auto s = ombrel_proto::json::parse_content(t, content);
      if (!s) state.SkipWithError(s.error().message.c_str());
      benchmark::DoNotOptimize(content);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(texts));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void parse_kit_content_reused(benchmark::State& state, const std::vector<std::string>& texts) {
  // Declared outside the timed loop so that what it has grown to carries over from text to text
  // and from iteration to iteration.
  ombrel_proto::json::Content content;
  for (auto _ : state) {
    for (const auto& t : texts) {
      // Clearing is inside the timed loop, so its cost counts towards the reused variant.
      content.clear();
      auto s = ombrel_proto::json::parse_content(t, content);
      if (!s) state.SkipWithError(s.error().message.c_str());
      benchmark::DoNotOptimize(content);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(texts));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

// BENCHMARK takes a function of the state alone, so these wrappers bind a helper to its input and
// give each pair its own name in the report.
void BM_Context_ReadEvent(benchmark::State& s) { read_typed(s, kContext); }
void BM_Context_NlohmannParse(benchmark::State& s) { parse_nlohmann(s, kContext); }
void BM_Context_ParseContent(benchmark::State& s) { parse_kit_content(s, kContext); }
void BM_Context_ParseContentReused(benchmark::State& s) { parse_kit_content_reused(s, kContext); }
void BM_BusState_ReadEvent(benchmark::State& s) { read_typed(s, kBusState); }
void BM_BusState_NlohmannParse(benchmark::State& s) { parse_nlohmann(s, kBusState); }
void BM_BusState_ParseContent(benchmark::State& s) { parse_kit_content(s, kBusState); }
void BM_BusState_ParseContentReused(benchmark::State& s) { parse_kit_content_reused(s, kBusState); }

// Benchmarks run and are reported in the order of registration by default, which keeps the four
// readers of one input next to each other.
BENCHMARK(BM_Context_ReadEvent);
BENCHMARK(BM_Context_NlohmannParse);
BENCHMARK(BM_Context_ParseContent);
BENCHMARK(BM_Context_ParseContentReused);
BENCHMARK(BM_BusState_ReadEvent);
BENCHMARK(BM_BusState_NlohmannParse);
BENCHMARK(BM_BusState_ParseContent);
BENCHMARK(BM_BusState_ParseContentReused);

// ---- requests, refusals, control messages and stored documents ----

const std::string kAttach =
    R"({"op":"attach","id":41,"session_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","since_seq":1200,)"
    R"("label":"web view","kind":"browser","access":"ro","actor":null,"client_tab":"t-7","client_load":3})";

// The lambda runs once at start-up and yields a constant. The params array is opened by the first
// raw string and closed by the leading bracket of the second one, so the pairs are joined without
// brackets of their own.
const std::string kSpawn16 = [] {
  std::string params;
  // The comma goes in front of every pair but the first: i = 0 gives ["key0","value number 0"], i
  // = 1 the same shape with a comma before it.
  for (int i = 0; i < 16; ++i) params += (i ? "," : "") + fmt::format(R"(["key{}","value number {}"])", i, i);
  return R"({"op":"spawn_with_params","id":42,"session_type":"ssh","params":[)" + params +
         R"(],"cwd":"/home/someone/work","actor":null})";
}();

void authorize_read(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto v = codec::read_for_authorization(body);
    if (!v) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// Nothing here is tied to authorisation: it parses any body, and BM_ControlPut_NlohmannParse uses
// it too.
void authorize_nlohmann(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// Counts the full body size although only the envelope is wanted, so its byte rate compares
// directly with the full parses of the same body.
void envelope_peek(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto v = p::peek_request_envelope(body);
    if (!v) state.SkipWithError("no envelope");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_AuthAttach_Read(benchmark::State& s) { authorize_read(s, kAttach); }
void BM_AuthAttach_NlohmannParse(benchmark::State& s) { authorize_nlohmann(s, kAttach); }
void BM_AuthAttach_PeekEnvelope(benchmark::State& s) { envelope_peek(s, kAttach); }
void BM_AuthSpawn16_Read(benchmark::State& s) { authorize_read(s, kSpawn16); }
void BM_AuthSpawn16_NlohmannParse(benchmark::State& s) { authorize_nlohmann(s, kSpawn16); }
void BM_AuthSpawn16_PeekEnvelope(benchmark::State& s) { envelope_peek(s, kSpawn16); }

void BM_Refusal_Frame(benchmark::State& state) {
  // Composed before the loop, so the message text is not part of the timing. The id is 2^64 - 1,
  // the largest 64-bit unsigned value, which gives the number its longest form of 20 digits.
  const ombrel_hub_engine::authz::UpstreamVerdict::Refuse refusal{
      p::cannot_authorize_message("spawn_with_params"), 18446744073709551615ull};
  for (auto _ : state) {
    auto frame = ombrel_hub_engine::authz::refusal_frame(refusal);
    benchmark::DoNotOptimize(frame);
  }
  // One frame per iteration, so the items rate is frames per second; the goal of 5 M/s allows 200
  // ns for each.
  state.SetItemsProcessed(state.iterations());
}

void BM_Refusal_OrderedJsonDump(benchmark::State& state) {
  // ordered_json keeps the order of insertion (op, id, message), where plain nlohmann::json would
  // sort the keys. The id and message equal those of BM_Refusal_Frame, so both sides write the
  // same values.
  nlohmann::ordered_json reply;
  reply["op"] = "error";
  reply["id"] = 18446744073709551615ull;
  reply["message"] = p::cannot_authorize_message("spawn_with_params");
  for (auto _ : state) {
    auto text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

// 256 KiB of a front end's document: JSON text with quotes to escape.
const std::string kDocument = [] {
  // Each appended line is 59 bytes, newline included, so the loop stops after 4,444 lines at
  // 262,196 bytes.
  std::string out;
  while (out.size() < 256 * 1024) out += R"({"pane":"left","cwd":"/home/someone/work","tabs":[1,2,3]},)" "\n";
  // Trims the 52 bytes of overshoot to land on exactly 262,144. The cut falls inside the last
  // line, which does no harm because the reference stores the document as one string and never
  // parses its contents.
  out.resize(256 * 1024);
  return out;
}();

void BM_Stored256k_Write(benchmark::State& state) {
  for (auto _ : state) {
    auto text = codec::write_stored_workspace(7, kDocument);
    benchmark::DoNotOptimize(text);
  }
  // Both writers count the size of the unescaped document, so their byte rates share one base. The
  // two readers below count the escaped stored text, which is longer, so read and write rates are
  // not directly comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDocument.size()));
}

void BM_Stored256k_OrderedJsonDump(benchmark::State& state) {
  nlohmann::ordered_json doc;
  doc["version"] = 7;
  doc["workspace"] = kDocument;
  for (auto _ : state) {
    auto text = doc.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDocument.size()));
}

void BM_Stored256k_Read(benchmark::State& state) {
  // Written once outside the loop with the same arguments as in BM_Stored256k_NlohmannParse, so
  // both readers get identical bytes.
  const std::string text = codec::write_stored_workspace(7, kDocument);
  for (auto _ : state) {
    auto doc = codec::read_stored_workspace(text);
    if (!doc) state.SkipWithError("not read");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Stored256k_NlohmannParse(benchmark::State& state) {
  const std::string text = codec::write_stored_workspace(7, kDocument);
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The quote just before the first raw string's closing bracket belongs to the JSON and opens the
// workspace value; the last literal closes it and the object. The 2,000 letters need no escapes,
// unlike the quotes and newlines in kDocument.
const std::string kPut = R"({"op":"put_workspace","name":"views","base_version":12,"workspace":")" +
                         std::string(2000, 'v') + R"("})";

void BM_ControlPut_Read(benchmark::State& state) {
  for (auto _ : state) {
    auto m = codec::read_control_hello(kPut);
    if (!m) state.SkipWithError("not read");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPut.size()));
}

void BM_ControlPut_NlohmannParse(benchmark::State& state) { authorize_nlohmann(state, kPut); }

// Registered in groups by input, with the typed reader or writer first and its nlohmann reference
// right after it.
BENCHMARK(BM_AuthAttach_Read);
BENCHMARK(BM_AuthAttach_NlohmannParse);
BENCHMARK(BM_AuthAttach_PeekEnvelope);
BENCHMARK(BM_AuthSpawn16_Read);
BENCHMARK(BM_AuthSpawn16_NlohmannParse);
BENCHMARK(BM_AuthSpawn16_PeekEnvelope);
BENCHMARK(BM_Refusal_Frame);
BENCHMARK(BM_Refusal_OrderedJsonDump);
BENCHMARK(BM_Stored256k_Write);
BENCHMARK(BM_Stored256k_OrderedJsonDump);
BENCHMARK(BM_Stored256k_Read);
BENCHMARK(BM_Stored256k_NlohmannParse);
BENCHMARK(BM_ControlPut_Read);
BENCHMARK(BM_ControlPut_NlohmannParse);

}  // namespace
