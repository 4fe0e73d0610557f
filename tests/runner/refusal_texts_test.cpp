// The display texts of the runner's refusal types, byte for byte, one table
// per type; and the order in which parameter checks pick their reason.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "runner/browse/error.hpp"
#include "runner/bus/deliver/not_handed.hpp"
#include "runner/bus/rules/why.hpp"
#include "runner/plugins/gate/not_passed.hpp"
#include "runner/launch/spawn_resolve.hpp"
#include "runner/ws/requests/not_started.hpp"

namespace ombrel_runner {
namespace {

// Refusal values are formatted with fmt and compared with the exact text a user gets to see. Each
// test hands expect_texts a table of Row entries for one type, and some go on to check how such a
// text is embedded in a longer one or built from a plain string. The parameter test instead runs
// check_params on a session type built by hand, to pin which reason wins when a value breaks
// several rules.
template <class T>
struct Row {
  T value;
  std::string_view text;
};

// Callers must name T, since it cannot be deduced from nested braces. No text may end in a full
// stop, because texts are also placed inside others, as refused_text does with a Why in brackets.
// The text itself is printed on failure, so the row can be told.
template <class T>
void expect_texts(std::initializer_list<Row<T>> rows) {
  for (const auto& r : rows) {
    const std::string shown = fmt::format("{}", r.value);
    EXPECT_EQ(shown, r.text);
    EXPECT_FALSE(shown.ends_with(".")) << shown;
  }
}

TEST(RefusalTexts, BrowseError) {
  using E = browse::BrowseError;
  expect_texts<E>({
      {E::NotEnabled, "browsing is not enabled on this runner"},
      {E::NotAbsolute, "path must be absolute"},
      {E::NotFound, "path not found"},
      {E::NotADirectory, "not a directory"},
      {E::OutsideRoots, "path is outside the allowed roots"},
      {E::InvalidName, "invalid directory name"},
      {E::AlreadyExists, "directory already exists"},
      {E::Blocked,
       "macOS is blocking this folder for a background service — open System Settings › Privacy & Security › "
       "Full Disk Access and add ombrel-runner, then try again"},
      {E::CannotAccess, "cannot access directory"},
  });
}

TEST(RefusalTexts, NotStarted) {
  using N = ws::conn::NotStarted;
  // Only SpawnFailed shows its second member, after a fixed prefix; the other kinds have a fixed
  // text and leave it empty.
  expect_texts<N>({
      {N{N::Kind::SpawnFailed, "openpty: Permission denied"}, "spawn failed: openpty: Permission denied"},
      {N{N::Kind::PtyChannelClosed, {}}, "pty channel closed"},
      {N{N::Kind::Stopping, {}}, "the runner is stopping, so no session was started"},
      {N{N::Kind::Updating, {}}, "the runner is being updated right now — try again in a moment"},
  });
}

TEST(RefusalTexts, SpawnDeniedAndParamDenied) {
  using S = spawn_resolve::SpawnDenied;
  using P = spawn_resolve::ParamDenied;
  // Used in both tables below: a SpawnDenied of kind Params must show the text of the ParamDenied
  // inside it, with no prefix of its own.
  const P unknown{P::Kind::UnknownParam, "colour", {}, {}};
  expect_texts<S>({
      {S{S::Kind::UnknownType, "nope", {}}, "unknown session_type: 'nope'"},
      {S{S::Kind::Disabled, "codex", {}}, "session_type is disabled: 'codex'"},
      {S{S::Kind::NeedsParams, "ssh", {}}, "session_type 'ssh' needs parameters — use spawn_with_params"},
      {S{S::Kind::InvalidPrior, "../x", {}}, "invalid prior_session_id: '../x'"},
      {S{S::Kind::CannotFork, "shell", {}}, "session_type cannot be forked: 'shell'"},
      {S{S::Kind::CwdNotAbsolute, "", {}}, "cwd must be an absolute path: ''"},
      {S{S::Kind::CwdNotFound, "/gone", {}}, "cwd not found: '/gone'"},
      {S{S::Kind::CwdNotDirectory, "/etc/hosts", {}}, "cwd is not a directory: '/etc/hosts'"},
      {S{S::Kind::Params, {}, unknown}, "unknown parameter: 'colour'"},
  });
  // For Invalid the three strings are the parameter's name, the refused value and the reason; the
  // other kinds use only the first.
  expect_texts<P>({
      {P{P::Kind::TakesNone, "shell", {}, {}}, "session_type 'shell' takes no parameters"},
      {unknown, "unknown parameter: 'colour'"},
      {P{P::Kind::MissingParam, "host", {}, {}}, "missing required parameter: 'host'"},
      {P{P::Kind::Invalid, "port", "70000", std::string(spawn_resolve::kPortReason)},
       "invalid port '70000': must be 1..=65535"},
  });
}

TEST(RefusalTexts, ParameterReasonsInTestOrder) {
  config::SessionTypeDef type;
  type.id = "ssh";
  // One parameter of each kind, named after it, so a case picks the rule it tests by the name it
  // gives.
  for (auto [name, kind] : {std::pair{"host", config::ParamKind::Host}, {"user", config::ParamKind::User},
                            {"port", config::ParamKind::Port}, {"screen", config::ParamKind::Screen}}) {
    config::ParamSpec spec;
    spec.name = name;
    spec.kind = kind;
    type.params.push_back(spec);
  }
  // Some values break more than one rule, and the text shows which is tested first. "-x@y" is
  // refused for its dash and not its "@"; "a@b" gets the reason about "@" although that is also
  // outside the allowed characters. The 256 letters break no character rule, so only the length is
  // left to refuse.
  struct Case {
    std::string name, value, text;
  } cases[] = {
      {"host", "-x@y", "invalid host '-x@y': must not start with '-'"},
      {"host", "a@b", "invalid host 'a@b': must not contain '@'"},
      {"host", "a b", "invalid host 'a b': allowed characters are letters, digits and . _ - :"},
      {"host", std::string(256, 'h'), "invalid host '" + std::string(256, 'h') + "': too long"},
      {"user", "-root", "invalid user '-root': must not start with '-'"},
      {"port", "70000", "invalid port '70000': must be 1..=65535"},
      {"port", "0", "invalid port '0': must be 1..=65535"},
      {"screen", "07", "invalid screen '07': must be a number 1..99"},
      {"screen", "100", "invalid screen '100': must be a number 1..99"},
  };
  for (const auto& c : cases) {
    auto r = spawn_resolve::check_params(type, {{c.name, c.value}});
    // Stops here if the value is accepted, since there would be no error to read below.
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The accepted side of the limits: 65535 and 99 are the highest port and screen. A port may
  // carry a plus sign, whereas a screen such as "07" is refused for its leading zero. Each call
  // passes although the other three parameters are absent.
  for (auto [name, value] : {std::pair{"host", "h.example-1:x_y"}, {"port", "+22"}, {"port", "65535"}, {"screen", "99"}})
    EXPECT_TRUE(spawn_resolve::check_params(type, {{name, value}})) << value;
}

TEST(RefusalTexts, Why) {
  using bus::rules::Gate;
  using bus::rules::Why;
  // A rule is shown by its id and a gate by its name, each behind a word that tells the two apart.
  expect_texts<Why>({
      {Why::of_rule("r-7k2m9x"), "rule r-7k2m9x"},
      {Why::of_gate(Gate::internal), "gate internal"},
      {Why::of_gate(Gate::internal_stone), "gate internal_stone"},
      {Why::of_gate(Gate::stone_internal), "gate stone_internal"},
  });
  EXPECT_EQ(bus::rules::refused_text("mb-abc123", Why::of_gate(Gate::internal)),
            "the user's rules on this runner do not let you write to mb-abc123 (gate internal)");
}

TEST(RefusalTexts, NotHanded) {
  using bus::deliver::NotHanded;
  // The number is how many characters must go, and the wording stays "characters" even for 1.
  expect_texts<NotHanded>({
      {NotHanded::too_long(1), "too long for a codex session on Windows: shorten it by at least 1 characters"},
      {NotHanded::too_long(4096), "too long for a codex session on Windows: shorten it by at least 4096 characters"},
      {NotHanded(bus::deliver::kSessionNotRunning), "the session is not running"},
  });
  const std::string text = "codex queue exited with 2";
  // Written with "=" so that it compiles only while NotHanded converts implicitly from a string
  // view. Text that matches no known refusal becomes Other and is kept word for word.
  NotHanded from_text = std::string_view(text);
  EXPECT_EQ(from_text.kind, NotHanded::Kind::Other);
  EXPECT_EQ(from_text.message(), text);
}

TEST(RefusalTexts, NotPassed) {
  using plugins::gate::NotPassed;
  using K = NotPassed::Kind;
  // The factory fits what the kind has to show: of for a fixed text, at for a path, with for a
  // detail. too_old takes the version found first and the version needed second; swapped, the
  // sentence would claim the reverse.
  expect_texts<NotPassed>({
      {NotPassed::of(K::NotClaude), "the session type does not say agent = \"claude\""},
      {NotPassed::of(K::NoConnections), "this runner takes no plugin connections (Free)"},
      {NotPassed::of(K::TurnedOff), "turned off in the runner's settings"},
      {NotPassed::of(K::NoVersion), "`claude --version` gave no version"},
      {NotPassed::too_old({2, 0, 5}, {2, 1, 0}), "Claude Code 2.0.5 is older than 2.1.0"},
      {NotPassed::at(K::Unreadable, "/h/.claude/plugins/installed_plugins.json"),
       "/h/.claude/plugins/installed_plugins.json exists and cannot be read"},
      {NotPassed::at(K::NotJson, "/h/.claude/settings.json"), "/h/.claude/settings.json is no JSON and names the plugin"},
      {NotPassed::with(K::NameTaken, "ov-image"), "a plugin named ov-image is already installed"},
      {NotPassed::with(K::Forbidden, "strictKnownMarketplaces in /etc/claude-code/managed-settings.json"),
       "the organisation forbids it (strictKnownMarketplaces in /etc/claude-code/managed-settings.json)"},
      {NotPassed::with(K::Other, "cannot copy the plugin: No space left on device"),
       "cannot copy the plugin: No space left on device"},
  });
  const NotPassed shared = NotPassed::of(K::TurnedOff);
  // Formatting must also work through a const reference, so the formatter may not need a
  // changeable object.
  const NotPassed& ref = shared;
  EXPECT_EQ(fmt::format("{}", ref), "turned off in the runner's settings");
}

}  // namespace
}  // namespace ombrel_runner
