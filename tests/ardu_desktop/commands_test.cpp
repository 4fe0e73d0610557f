// The IPC command table against a real hub, real developer switches and a
// real backup store in a temporary state root: argument checks that fail
// before any effect, names left to the shell, and the commands' own texts.
#include "ardu_desktop/commands.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "ardu_desktop/hub_support.hpp"

namespace ombrel_ardu_desktop::commands {
namespace {

using nlohmann::json;
using namespace hub_links::hub_test;
namespace fs = std::filesystem;

// Answers each request at once as cancelled, so no command can hang on a dialog.
class NoDialog final : public FileDialog {
 public:
  boost::asio::awaitable<std::optional<DialogAnswer>> pick_one_file(std::string) override {
    co_return DialogAnswer{Cancelled{}};
  }
};

class FakeShell final : public Shell {
 public:
  // Only this one reference resolves. The case with "__CHANNEL__:9" relies on the null to get its
  // "expected a channel" failure.
  std::shared_ptr<hub_links::Channel> channel(std::string_view ref) override {
    return ref == "__CHANNEL__:1" ? page : nullptr;
  }
  std::expected<fs::path, std::string> resource_dir() override { return resources; }
  // Records the path in place of opening it, and reports success, so a test can check which file
  // was asked for.
  std::expected<void, std::string> open_path(const fs::path& path) override {
    opened.push_back(path);
    return {};
  }
  FileDialog& file_dialog() override { return dialog; }
  std::optional<ombrel_runner::ws::conn::SettingsPlace> settings_place() override { return std::nullopt; }

  // One recorder serves every connection opened with the known reference, so frames of several
  // connections would gather in it.
  std::shared_ptr<Recorder> page = std::make_shared<Recorder>();
  fs::path resources;
  std::vector<fs::path> opened;
  NoDialog dialog;
};

// An application whose main thread is the caller's, with a window that is
// not in front and records its urgency.
class InlineApp final : public ombrel_client_core::AppHandle, public ombrel_client_core::MainWindow {
 public:
  // Runs the task before returning, so work sent to the main thread is already done when the
  // sender goes on.
  bool run_on_main(std::function<void()> task) override {
    task();
    return true;
  }
  // Accepts a delayed task but drops it: nothing timed ever runs in these tests.
  bool run_on_main_after(std::chrono::milliseconds, std::function<void()>) override { return true; }
  bool is_main_thread() const override { return true; }
  bool emit(std::string_view, std::string_view) override { return true; }
  ombrel_client_core::MainWindow* main_window() override { return this; }
  bool show() override { return true; }
  bool deiconify() override { return true; }
  bool present() override { return true; }
  std::optional<bool> is_active() override { return false; }
  bool set_urgency_hint(bool on) override {
    urgent.push_back(on);
    return true;
  }
  // One entry for each call, so a test can tell a hint never touched from one that was switched
  // off.
  std::vector<bool> urgent;
};

// The order of the members matters. The hub comes first because its root and executor are used by
// those after it, and members are destroyed in reverse, so the dispatcher goes before the stores
// and the hub.
struct Place {
  Hub hub;
  FakeShell shell;
  ombrel_ardu_core::diag::Diag diag = ombrel_ardu_core::diag::Diag::open(hub.root());
  ombrel_client_core::webstore::WebStore store = ombrel_client_core::webstore::WebStore::open(hub.root());
  std::shared_ptr<InlineApp> app = std::make_shared<InlineApp>();
  ombrel_client_core::attention_style::AttentionStyleStore style =
      ombrel_client_core::attention_style::AttentionStyleStore::with_scope(hub.root());
  ombrel_client_core::attention_master::AttentionMaster master =
      ombrel_client_core::attention_master::AttentionMaster::with_scope(hub.root());
  // State receives the addresses of the members above, so they have to outlive the table and stay
  // in place.
  Dispatcher table{shell, State{&hub.links(), &diag, &store, app, &style, &master}, hub.executor()};

  // Only names the folder. It does not exist until a test creates it, which the missing licence
  // check depends on.
  Place() { shell.resources = hub.root() / "resources"; }

  // The answer of one call; none when the table does not hold the name.
  std::optional<Result> call(std::string_view name, json args) {
    std::promise<Result> answer;
    auto got = answer.get_future();
    // A false return means the name is not in the table and the callback will not deliver
    // anything, so this leaves before waiting on the future.
    if (!table.call(name, std::move(args), [&](Result r) { answer.set_value(std::move(r)); })) return std::nullopt;
    // The limit turns a lost answer into a failed comparison where the test would otherwise hang.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Result(std::unexpected("no answer"));
    return got.get();
  }
  // Folds the three outcomes into one string for easy comparison: "<unhandled>" for an unknown
  // name, "<ok ...>" around the dumped JSON for success, and the bare text for an error. The angle
  // brackets keep a success from passing for an error text.
  std::string failure(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    if (!r) return "<unhandled>";
    return r->has_value() ? "<ok " + (*r)->dump() + ">" : r->error();
  }
};

TEST(Commands, AMissingOrMistypedArgumentFailsBeforeAnyEffect) {
  Place place;
  struct Case {
    std::string_view command;
    json args;
    std::string failure;
  };
  // The numbers sit just past their limits: 4294967296 is one more than the largest conn, 256 one
  // more than a byte can hold, and 1.5 shows that a fraction is not rounded. Nested braces become
  // a JSON object when each inner list is a pair starting with a string, and an array otherwise,
  // so {16, 256} is an array of two numbers.
  const std::vector<Case> cases{
      {"diag_set", {{"key", "hub.debug_log"}}, "command diag_set missing required key on"},
      {"diag_set", {{"key", 1}, {"on", true}}, "invalid args `key` for command `diag_set`: expected a string"},
      {"diag_set", {{"key", "hub.debug_log"}, {"on", 1}}, "invalid args `on` for command `diag_set`: expected a boolean"},
      {"ombrel_close", {{"conn", -1}}, "invalid args `conn` for command `ombrel_close`: expected an integer from 0 to 4294967295"},
      {"ombrel_close", {{"conn", 1.5}}, "invalid args `conn` for command `ombrel_close`: expected an integer from 0 to 4294967295"},
      {"ombrel_close", {{"conn", 4294967296}}, "invalid args `conn` for command `ombrel_close`: expected an integer from 0 to 4294967295"},
      {"ombrel_close", json::object(), "command ombrel_close missing required key conn"},
      {"ombrel_send", {{"conn", 1}, {"data", {16, 256}}}, "invalid args `data` for command `ombrel_send`: expected an array of bytes"},
      {"ombrel_send", {{"conn", 1}, {"data", "\x10{}"}}, "invalid args `data` for command `ombrel_send`: expected an array of bytes"},
      {"ombrel_send", {{"conn", 1}, {"data", {-1}}}, "invalid args `data` for command `ombrel_send`: expected an array of bytes"},
      {"ombrel_open", {{"kind", "control"}, {"runner", ""}, {"onFrame", "__CHANNEL__:1"}}, "command ombrel_open missing required key role"},
      {"ombrel_open", {{"kind", "control"}, {"runner", ""}, {"role", ""}, {"onFrame", "__CHANNEL__:9"}}, "invalid args `onFrame` for command `ombrel_open`: expected a channel"},
      {"raise_agent_window", {{"pid", 1}, {"hints", {"a", 2}}}, "invalid args `hints` for command `raise_agent_window`: expected an array of strings"},
      {"webstore_save", {{"json", 5}}, "invalid args `json` for command `webstore_save`: expected a string"},
      {"open_legal", json::array(), "command open_legal missing required key which"},
      {"ombrel_add_custom_type", {{"id", "x"}, {"label", 3}, {"args", json::array()}}, "invalid args `label` for command `ombrel_add_custom_type`: expected a string or null"},
      {"attention_set_prefs", {{"notify", true}, {"badge", "yes"}, {"bounce", "once"}}, "invalid args `badge` for command `attention_set_prefs`: expected a boolean"},
      {"attention_rumble", {{"unread", 1.5}, {"fresh", true}}, "invalid args `unread` for command `attention_rumble`: expected an integer from 0 to 18446744073709551615"},
      {"attention_rumble", {{"unread", -1}, {"fresh", true}}, "invalid args `unread` for command `attention_rumble`: expected an integer from 0 to 18446744073709551615"},
      {"attention_rumble", {{"unread", 3}, {"fresh", true}, {"loud", -2}}, "invalid args `loud` for command `attention_rumble`: expected an integer from 0 to 18446744073709551615 or null"},
      {"attention_rumble", {{"unread", 3}, {"fresh", true}, {"loud", "3"}}, "invalid args `loud` for command `attention_rumble`: expected an integer from 0 to 18446744073709551615 or null"},
      {"notify_session", {{"title", "t"}, {"body", "b"}, {"rid", "local"}}, "command notify_session missing required key sid"},
  };
  // The arguments are passed by value, so c.args is still whole for the failure message.
  for (const auto& c : cases) EXPECT_EQ(place.failure(c.command, c.args), c.failure) << c.command << " " << c.args;
  // None had an effect: no switch stored, no backup, no connection opened.
  EXPECT_FALSE(fs::exists(place.hub.root() / "store" / "diag" / "hub.debug_log"));
  // The refused attention_set_prefs call had a valid notify and a bad badge. Storing each argument
  // as it was read would have left this file behind.
  EXPECT_FALSE(fs::exists(place.hub.root() / "store" / "attention" / "notify"));
  // The refused attention_rumble calls all carried fresh as true, so one that slipped through
  // could have marked the window.
  EXPECT_TRUE(place.app->urgent.empty());
  EXPECT_FALSE(place.store.backup());
  // Connections are numbered from 1, so getting 1 here shows that the two refused opens used up no
  // number.
  EXPECT_EQ(place.failure("ombrel_open", {{"kind", "control"}, {"runner", ""}, {"role", ""}, {"onFrame", "__CHANNEL__:1"}}),
            "<ok 1>");
}

TEST(Commands, NamesOfLaterWorkAreLeftToTheShell) {
  Place place;
  // "notify" is the beginning of the held name notify_session, so this also shows that names are
  // matched whole.
  for (std::string_view name : {"nope", "update", "notify"}) {
    EXPECT_FALSE(place.call(name, json::object())) << name;
    // The lookup of where a command runs has to agree with the table: an empty result for each
    // name that call turns away.
    EXPECT_FALSE(runs(name)) << name;
  }
  EXPECT_EQ(not_found("nope"), "command nope not found");
  EXPECT_EQ(runs("ombrel_send"), Runs::task);
  EXPECT_EQ(runs("ombrel_close"), Runs::main);
}

TEST(Commands, TheCommandsOwnAnswersAndTexts) {
  Place place;
  // The name is matched with its case, so "LICENSE" is unknown while "license" below is accepted
  // and leads to LICENSE.txt.
  EXPECT_EQ(place.failure("open_legal", {{"which", "LICENSE"}}), "unknown legal file: LICENSE");
  // Has to run before the folder is created below, since the failure comes from the file not being
  // there.
  EXPECT_EQ(place.failure("open_legal", {{"which", "license"}}),
            (place.shell.resources / "LICENSE.txt").string() + " is not in this installation");
  fs::create_directories(place.shell.resources);
  std::ofstream(place.shell.resources / "THIRD-PARTY-NOTICES.html") << "<p>notices</p>";
  EXPECT_EQ(place.failure("open_legal", {{"which", "notices"}}), "<ok null>");
  // Also shows that the two failed calls above opened nothing. The assertion guards the index on
  // the next line.
  ASSERT_EQ(place.shell.opened.size(), 1u);
  EXPECT_EQ(place.shell.opened[0], place.shell.resources / "THIRD-PARTY-NOTICES.html");

  // 4 MiB is 4 x 1,048,576 = 4,194,304 bytes. This text is one byte longer, and the message
  // reports the length it was given.
  EXPECT_EQ(place.failure("webstore_save", {{"json", std::string(4'194'305, ' ')}}), "backup too large (4194305 bytes)");
  EXPECT_EQ(place.failure("webstore_save", {{"json", R"({"ombrel.a":"1"})"}}), "<ok null>");
  // Compared as text, not as parsed JSON: the store has to give back exactly the characters that
  // were saved.
  EXPECT_EQ(place.store.backup(), R"({"ombrel.a":"1"})");

  // Both arguments pass their checks, 4294967295 being the largest 32-bit number, so the text
  // comes from the command itself.
  EXPECT_EQ(place.failure("raise_agent_window", {{"pid", 4294967295u}, {"hints", {"x"}}}),
            "bringing a window to the front is only implemented on Windows");

  // The switch list keeps its members in order; the store gets "1".
  auto list = place.call("diag_set", {{"key", "hub.debug_log"}, {"on", true}});
  // Two levels are checked: the outer optional says the table holds the name, the inner value that
  // the command succeeded.
  ASSERT_TRUE(list && list->has_value());
  // The number of switches is fixed here and again for diag_switches below; both change when a
  // switch is added.
  ASSERT_EQ((*list)->size(), 6u);
  // Comparing the dumped text, not the JSON value, is what makes the order of the members count.
  EXPECT_EQ((**list)[0].dump(), R"({"key":"hub.debug_log","group":"hub","on":true,"forced_by":null})");
  std::ifstream stored(place.hub.root() / "store" / "diag" / "hub.debug_log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "1\n");
  EXPECT_EQ(place.failure("diag_set", {{"key", "HUB.debug_log"}, {"on", false}}), "unknown developer switch HUB.debug_log");
  // The first 30 characters end inside the "group" key: 4 for "<ok ", 2 for the brackets, 6 for
  // the key name and its colon, 15 for the quoted value, then 3 more. The new "on" value lies
  // beyond that and is not compared.
  EXPECT_EQ(place.failure("diag_set", {{"key", "hub.debug_log"}, {"on", false}}).substr(0, 30),
            R"(<ok [{"key":"hub.debug_log","g)");
  EXPECT_EQ((*place.call("diag_switches", json::object()))->size(), 6u);

  // Connections: numbers from 1, the greeting answered, close twice and an
  // unknown number are null.
  const json open{{"kind", "control"}, {"runner", "ignored"}, {"role", "ignored"}, {"onFrame", "__CHANNEL__:1"}};
  EXPECT_EQ(place.failure("ombrel_open", open), "<ok 1>");
  json hello = json::array({0x10});
  // Each character is sent as a number from 0 to 255. A plain char may be signed, and a negative
  // number would be refused as not a byte.
  for (char c : std::string(R"({"op":"hello"})")) hello.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(place.failure("ombrel_send", {{"conn", 1}, {"data", hello}}), "<ok null>");
  // The null answer of the send says only that the frame was taken; the hub's reply comes later
  // from its own threads, hence the wait.
  EXPECT_TRUE(wait_until([&] { return !place.shell.page->frames().empty(); }));
  EXPECT_EQ(place.failure("ombrel_close", {{"conn", 1}}), "<ok null>");
  EXPECT_EQ(place.failure("ombrel_close", {{"conn", 1}}), "<ok null>");
  EXPECT_EQ(place.failure("ombrel_close", {{"conn", 4294967295u}}), "<ok null>");
  EXPECT_EQ(place.failure("ombrel_send", {{"conn", 99}, {"data", hello}}), "<ok null>");
}

TEST(Commands, AttentionSwitchesRumbleAndNotifications) {
  Place place;
  // A fresh state root has nothing stored, so these are the defaults.
  EXPECT_EQ(place.failure("attention_prefs", json::object()), R"(<ok {"notify":true,"badge":true,"bounce":"once"}>)");
  EXPECT_EQ(place.failure("attention_set_prefs", {{"notify", false}, {"badge", true}, {"bounce", "Once"}}),
            "unknown bounce style: Once");
  // The refused call carried a valid notify of false, yet notify is still true: a bad bounce name
  // keeps the whole set from being stored.
  EXPECT_EQ(place.failure("attention_prefs", json::object()), R"(<ok {"notify":true,"badge":true,"bounce":"once"}>)");
  EXPECT_EQ(place.failure("attention_set_prefs", {{"notify", false}, {"badge", false}, {"bounce", "persistent"}}),
            "<ok null>");
  EXPECT_EQ(place.failure("attention_prefs", json::object()),
            R"(<ok {"notify":false,"badge":false,"bounce":"persistent"}>)");

  // With the switch off no notification is shown and the lock is not tried.
  EXPECT_EQ(place.failure("notify_session", {{"title", "t"}, {"body", "b"}, {"rid", "local"}, {"sid", "s"}}),
            "<ok false>");
  EXPECT_FALSE(place.master.claimed());

  // A persistent bounce marks the window urgent; not fresh asks nothing.
  EXPECT_EQ(place.failure("attention_rumble", {{"unread", 2}, {"fresh", false}, {"loud", nullptr}}), "<ok null>");
  // Shows too that a null loud is accepted; the next call leaves it out altogether.
  EXPECT_TRUE(place.app->urgent.empty());
  EXPECT_EQ(place.failure("attention_rumble", {{"unread", 2}, {"fresh", true}}), "<ok null>");
  // Exactly one entry: the call that was not fresh added none and the fresh one asked once.
  EXPECT_EQ(place.app->urgent, std::vector<bool>{true});
  // Any count that fits in 64 bits is taken.
  EXPECT_EQ(place.failure("attention_rumble", {{"unread", 18446744073709551615u}, {"fresh", false}}), "<ok null>");
}

TEST(Commands, WithoutTheBackupStoreTheSaveFailsForLackOfState) {
  Place place;
  // Shares the shell and the executor with the place but has no stores, so its arguments can be
  // valid while the command still has nothing to work on.
  Dispatcher bare{place.shell, State{}, place.hub.executor()};
  std::optional<Result> got;
  // Nothing waits here: got is read as soon as call returns, which works because this answer
  // arrives before then.
  ASSERT_TRUE(bare.call("webstore_save", {{"json", "{}"}}, [&](Result r) { got = std::move(r); }));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error(), "state not managed for field `WebStore` on command `webstore_save`");
  // Cleared so that a second call that never answers cannot pass on the first one's result.
  got.reset();
  ASSERT_TRUE(bare.call("attention_prefs", json::object(), [&](Result r) { got = std::move(r); }));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error(), "state not managed for field `AttentionStyleStore` on command `attention_prefs`");
}

}  // namespace
}  // namespace ombrel_ardu_desktop::commands
