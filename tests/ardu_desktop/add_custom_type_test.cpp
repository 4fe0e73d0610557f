// The "ombrel_add_custom_type" command: what the user picks in the file
// dialog decides whether the runner's settings get a custom program type.
#include "ardu_desktop/add_custom_type.hpp"

#include <gtest/gtest.h>

#include "common/temp_env.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/support.hpp"

namespace ombrel_ardu_desktop {
namespace {

namespace asio = boost::asio;
namespace rs = ombrel_runner::runner_settings;
namespace config = ombrel_runner::config;
using ombrel_runner::ws::conn::BrowseCell;
using ombrel_runner::ws::conn::TypesCell;

// A dialog that gives one set answer and remembers the title it was shown with.
class SetDialog final : public FileDialog {
 public:
  explicit SetDialog(std::optional<DialogAnswer> answer) : answer_(std::move(answer)) {}
  // The body runs when the awaitable is awaited, so a title is recorded only for a dialog that was
  // really asked. The answer is copied and can be given again.
  asio::awaitable<std::optional<DialogAnswer>> pick_one_file(std::string title) override {
    titles.push_back(std::move(title));
    co_return answer_;
  }
  std::vector<std::string> titles;

 private:
  // None stands for a dialog that went away without answering, which is not the same as Cancelled.
  std::optional<DialogAnswer> answer_;
};

// A runner's settings in a temporary folder of their own. The order of the members matters: `dir`
// and `home` come first, so OMBREL_HOME points at the folder before the rest is built and until it
// is gone, and `rt` precedes `types`, which starts from its base types.
struct Place {
  ombrel_runner::test::TempDir dir;
  ombrel_test::ScopedEnv home{"OMBREL_HOME", dir.path().string()};
  rs::SettingsRuntime rt{config::builtin_session_types(), {}, std::nullopt, 0, true, config::Grants::all(),
                         config::Grants::none()};
  TypesCell types{rt.base_types};
  BrowseCell browse{ombrel_runner::browse::BrowseConfig{}};

  // Runs the command to its end. The coroutine uses `dialog` and `id` by reference, so they have
  // to outlive it; they do, as run_async returns the finished result.
  std::expected<bool, std::string> add(SetDialog& dialog, std::string id) {
    return ombrel_runner::test::run_async<std::expected<bool, std::string>>(
        [&]() -> asio::awaitable<std::expected<bool, std::string>> {
          // Built apart from the co_await: g++ 12 can destroy temporaries
          // made inside the awaited expression twice.
          ombrel_runner::ws::conn::SettingsPlace where{rt, types, browse};
          std::vector<std::string> args{"-v"};
          co_return co_await ombrel_add_custom_type(dialog, where, id, std::nullopt, std::move(args));
        });
  }
  // Looks at the live list only; what was saved is checked apart from it, through rs::load().
  bool has_type(std::string_view id) const {
    for (const auto& t : *types.load())
      if (t.id == id) return true;
    return false;
  }
};

TEST(AddCustomType, APickedLocalProgramBecomesASessionType) {
  Place place;
  SetDialog dialog(DialogAnswer{LocalFile{"/usr/bin/env"}});
  // True means a type was added; a cancelled dialog gives false, which is no error.
  EXPECT_EQ(place.add(dialog, "mytool"), true);
  EXPECT_EQ(dialog.titles, std::vector<std::string>{std::string(kDialogTitle)});
  ASSERT_TRUE(place.has_type("mytool"));
  const auto stored = rs::load().sidecar.session_types;
  // Just one entry: the built-in types are not stored beside the custom one.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].program, "/usr/bin/env");
  EXPECT_EQ(stored[0].args, std::vector<std::string>{"-v"});
}

TEST(AddCustomType, OtherAnswersChangeNothing) {
  struct Case {
    const char* name;
    std::optional<DialogAnswer> answer;
    std::expected<bool, std::string> result;
  };
  const Case cases[] = {
      {"cancelled", DialogAnswer{Cancelled{}}, false},
      {"not a local file", DialogAnswer{NotLocal{"https://example.invalid/tool"}},
       std::unexpected(std::string("not a local file: https://example.invalid/tool"))},
      {"dialog gone", std::nullopt, std::unexpected(std::string("file dialog closed"))},
  };
  for (const auto& c : cases) {
    // A new Place for each case, so nothing stored by one can show up in the next.
    Place place;
    SetDialog dialog(c.answer);
    EXPECT_EQ(place.add(dialog, "mytool"), c.result) << c.name;
    EXPECT_FALSE(place.has_type("mytool")) << c.name;
    EXPECT_TRUE(rs::load().sidecar.session_types.empty()) << c.name;
  }
}

TEST(AddCustomType, TheRunnersRefusalIsTheError) {
  Place place;
  SetDialog dialog(DialogAnswer{LocalFile{"/usr/bin/env"}});
  // The same program was accepted above, so the refusal can only come from the id with its dot;
  // the runner's own text must arrive unchanged.
  const auto result = place.add(dialog, "a.b");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ombrel_runner::ws::conn::kInvalidTypeId);
}

}  // namespace
}  // namespace ombrel_ardu_desktop
