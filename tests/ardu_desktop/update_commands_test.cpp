// The six update rows of the command table, on a real hub and a temporary
// state root: the answers and texts the page gets, and the updater's key
// that the dev build carries.
#include "ardu_desktop/commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "ardu_desktop/context.hpp"
#include "ardu_desktop/hub_support.hpp"
#include "client_core/update/install.hpp"
#include "client_core/update/minisign.hpp"
#include "client_core/update_support.hpp"
#include "common/base64.hpp"

namespace ombrel_ardu_desktop::commands {
namespace {

using nlohmann::json;
using namespace hub_links::hub_test;
namespace fs = std::filesystem;
namespace update = ombrel_client_core::update;

// A shell with nothing behind it. The file dialog cannot be answered with an empty value, as it
// returns a reference, so reaching it ends the test program.
class NoShell final : public Shell {
 public:
  std::shared_ptr<hub_links::Channel> channel(std::string_view) override { return nullptr; }
  std::expected<fs::path, std::string> resource_dir() override { return std::unexpected("none"); }
  std::expected<void, std::string> open_path(const fs::path&) override { return {}; }
  FileDialog& file_dialog() override { std::abort(); }
  std::optional<ombrel_runner::ws::conn::SettingsPlace> settings_place() override { return std::nullopt; }
};

// When the build under test was made.
constexpr std::uint64_t kBuilt = 1'792'537'510;

// Member order matters here: the hub comes first because home takes its root, and the environment
// is set before the constructor body loads the updates. The table is declared last and so
// destroyed first, while the shell and links it was given still exist.
struct Place {
  Hub hub;
  NoShell shell;
  ombrel_test::ScopedEnv home{"OMBREL_HOME", hub.root().native()};
  std::shared_ptr<ombrel_test::EventApp> app = std::make_shared<ombrel_test::EventApp>();
  std::shared_ptr<update::Updates> updates;
  std::optional<Dispatcher> table;

  explicit Place(bool with_updates = true) {
    update::Config c;
    c.build = "v1.0.0-164-gd827dfe5";
    c.build_time = kBuilt;
    // The clock stands at the build time, so the build's age is zero.
    c.now = [] { return kBuilt; };  // no age notice
    // Left null when not wanted, which is how the commands come to find no updater state.
    if (with_updates) updates = update::Updates::load_with_ownership(true, false, c);
    table.emplace(shell, State{.links = &hub.links(), .app = app, .updates = updates}, hub.executor());
  }
  // Turns an answer into one comparable string: compact JSON on success, the error after a "!" on
  // failure, and a word in angle brackets when the command is unknown or silent for 30 seconds.
  // The future lets the test wait for answers that arrive after call() has returned.
  std::string call(std::string_view name, json args) {
    std::promise<Result> answer;
    auto got = answer.get_future();
    if (!table->call(name, std::move(args), [&](Result r) { answer.set_value(std::move(r)); })) return "<unhandled>";
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<no answer>";
    auto r = got.get();
    return r ? (*r).dump() : "!" + r.error();
  }
};

TEST(UpdateCommands, AnswersAndTextsOfTheSixRows) {
  Place place;
  EXPECT_EQ(runs("update_state"), Runs::main);
  EXPECT_EQ(runs("update_install"), Runs::task);
  EXPECT_EQ(place.call("update_state", json::object()),
            R"({"status":{"kind":"idle"},"channel":"prod","current":"1.0.32","build":"v1.0.0-164-gd827dfe5",)"
            R"("ageNotice":null,"install":{"kind":"notInstalled"},"downloadUrl":null})");
  EXPECT_EQ(place.call("update_dismiss", json::object()), "!command update_dismiss missing required key version");
  EXPECT_EQ(place.call("update_dismiss", {{"version", "1.4.0"}}), "null");
  // Compared byte for byte: two-space indent, no newline at the end, and null as long as no age
  // notice was snoozed.
  EXPECT_EQ(ombrel_test::slurp(place.hub.root() / ".ombrel/update.json"),
            "{\n  \"channel\": \"prod\",\n  \"declined\": \"1.4.0\",\n  \"age_snoozed_at\": null\n}");
  // The state query, the refused dismissal and the accepted one have together sent a single event.
  ASSERT_EQ(place.app->events().size(), 1u);
  EXPECT_EQ(place.app->events()[0].name, "ombrel://update");
  EXPECT_EQ(place.call("update_age_snooze", json::object()), "null");
  // The snooze stores the configured clock's time, which is kBuilt here, and not the real one.
  EXPECT_EQ(update::parse_prefs(ombrel_test::slurp(place.hub.root() / ".ombrel/update.json"))->age_snoozed_at,
            kBuilt);
  // Names are matched with their case, and the refusal repeats the name as given.
  EXPECT_EQ(place.call("update_set_channel", {{"channel", "Beta"}}), "!unknown channel: Beta");
  EXPECT_EQ(place.call("update_set_channel", {{"channel", "prod"}}), "null");
  // A test program is in no install folder, as its state says: refused, the
  // status unchanged.
  const auto statuses = place.app->statuses();
  // The statuses were copied just before, so the comparison below shows that a refused install
  // reports nothing to the page.
  EXPECT_EQ(place.call("update_install", {{"version", "1.4.0"}}), "!" + std::string(update::kNotInstallRoot));
  EXPECT_EQ(place.app->statuses(), statuses);
  // This state has no key and no feed: the check fails at once, the answer is null.
  EXPECT_EQ(place.call("update_check_now", json::object()), "null");
  // The failure reaches the page as a status event, while the command's own answer stays null.
  EXPECT_EQ(place.app->statuses().back(), R"({"kind":"checkFailed","error":"this build has no update feed"})");
}

TEST(UpdateCommands, WithoutTheStateTheyFailForLackOfIt) {
  // The table is built with a null updates pointer; the commands still exist, so the answer is an
  // error and not "<unhandled>".
  Place place(false);
  for (const char* name : {"update_state", "update_check_now", "update_age_snooze"})
    EXPECT_EQ(place.call(name, json::object()), "!state not managed for field `Updates` on command `" + std::string(name) + "`")
        << name;
}

TEST(UpdateCommands, TheDevBuildCarriesTheTestKey) {
  const ShellContext ctx = build_context();
  const auto file = ombrel_test::slurp(fs::path(OMBREL_SOURCE_DIR) / "tests/fixtures/update/minisign.pub");
  // The whole text of the key file is encoded, not just its key line. The 152 characters checked
  // below correspond to a file of 112 to 114 bytes, depending on padding.
  EXPECT_EQ(ctx.updater.pubkey, ombrel_config_common::base64_encode(file));
  EXPECT_TRUE(update::minisign::parse_embedded_key(ctx.updater.pubkey));
  EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
}

}  // namespace
}  // namespace ombrel_ardu_desktop::commands
