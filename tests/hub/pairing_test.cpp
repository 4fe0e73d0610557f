// An approval whose answer may not reach the runner: what the registry
// holds afterwards, for each way it can end. The whole pairing dialogue over
// the outlet is played in app_e2e_test with tools/fake_runner.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/dial_in/pairing.hpp"
#include "hub/registry.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrel_hub_engine;
using dial_in::ApprovalEnd;
using json = nlohmann::json;

// Makes the registry's file unwritable: a non-empty folder in its place.
void block(const fs::path& file) {
  fs::remove(file);
  fs::create_directories(file / "keep");
}

TEST(Approval, TheRegistryAfterEachEnding) {
  struct Case {
    const char* what;
    std::optional<std::string> previous;  // the id's secret before the approval
    bool delivered;
    // Run while the answer is on its way (the runner is gone by then).
    std::function<void(registry::Registry&, const fs::path&)> meanwhile;
    bool blocked_before = false;
    ApprovalEnd want;
    // The id's secret afterwards: "new" for the issued one, "newer" for one
    // issued meanwhile, a text for itself, none for no entry.
    std::optional<std::string> after;
  };
  std::string newer;
  const Case cases[] = {
      {"delivered", std::nullopt, true, {}, false, ApprovalEnd::answered, "new"},
      {"delivered over an old secret", "old", true, {}, false, ApprovalEnd::answered, "new"},
      {"gone, a new id", std::nullopt, false, {}, false, ApprovalEnd::undone, std::nullopt},
      {"gone, the old secret comes back", "old", false, {}, false, ApprovalEnd::undone, "old"},
      {"gone, a newer approval stands", "old", false,
       [&](registry::Registry& r, const fs::path&) { newer = r.issue("r1")->secret; }, false,
       ApprovalEnd::kept_newer, "newer"},
      {"gone, the undo cannot be saved", "old", false, [](registry::Registry&, const fs::path& p) { block(p); },
       false, ApprovalEnd::undo_failed, "new"},
      {"not saved", "old", true, {}, true, ApprovalEnd::persist_failed, "old"},
  };
  for (const auto& c : cases) {
    ombrel_test::TempDir dir;
    const fs::path file = dir.path() / "hub-registry.toml";
    if (c.previous) std::ofstream(file) << registry::registry_text({{"r1", *c.previous}});
    std::shared_ptr<registry::Registry> reg = registry::Registry::load(file);
    if (c.blocked_before) block(file);

    dial_in::AcceptContext ctx;
    ctx.registry = reg;
    ctx.identity = dial_in::Identity{{}, std::string(64, 'f')};
    std::vector<json> answers;
    dial_in::SendAnswer send = [&](json value) -> asio::awaitable<bool> {
      answers.push_back(value);
      if (c.meanwhile) c.meanwhile(*reg, file);
      co_return c.delivered;
    };
    asio::io_context io;
    ctx.ex = io.get_executor();
    auto fut = asio::co_spawn(io, dial_in::approve(ctx, "r1", "127.0.0.1", send), asio::use_future);
    io.run();
    EXPECT_EQ(fut.get(), c.want) << c.what;

    ASSERT_EQ(answers.size(), 1u) << c.what;
    const json& answer = answers.front();
    std::string issued;
    if (c.want == ApprovalEnd::persist_failed) {
      EXPECT_EQ(answer, json({{"error", "enroll failed"}})) << c.what;
    } else {
      ASSERT_TRUE(answer.contains("secret")) << c.what;
      EXPECT_EQ(answer.size(), 2u) << c.what;
      EXPECT_EQ(answer["hub_noise_pub"], std::string(64, 'f')) << c.what;
      issued = answer["secret"];
    }
    std::optional<std::string> want = c.after;
    if (want == "new") want = issued;
    if (want == "newer") want = newer;
    EXPECT_EQ(reg->secret_for("r1"), want) << c.what;
  }
}

TEST(Approval, MetaFieldsAreCleanedTexts) {
  const json first = {{"hostname", "lab\tbox\u0007" + std::string(70, 'h')}, {"platform", 7}};
  EXPECT_EQ(dial_in::meta_field(first, "hostname", 64), "labbox" + std::string(58, 'h'));
  EXPECT_EQ(dial_in::meta_field(first, "platform", 32), "");
  EXPECT_EQ(dial_in::meta_field(first, "missing", 32), "");
  EXPECT_EQ(dial_in::meta_field(json::array({"x"}), "hostname", 32), "");
}

}  // namespace
