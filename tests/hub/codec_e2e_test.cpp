// The hub's reading of client texts as a whole, through hub-e2e-serve: its
// real runner joined in process, clients over loopback WebSocket played by
// codec_e2e.py with python3-websockets.
#include <fstream>
#include <sstream>

#include "hub/links_support.hpp"
#include "temp_dir.hpp"

namespace {

using namespace links_test;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CodecE2e : public ::testing::TestWithParam<const char*> {};

TEST_P(CodecE2e, Scenario) {
  const std::string program = build_dir() + "/hub-e2e-serve";
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(program), "hub-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing");
  ombrel_test::TempDir dir;
  const auto log = dir.path() / "hub.log";
  Child hub({"/bin/sh", "-c",
             "exec '" + program + "' --dir '" + dir.path().string() + "' 2>'" + log.string() + "'"});
  ASSERT_FALSE(hub.ready().empty()) << read_all(log);

  const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tests/hub/codec_e2e.py";
  std::string out;
  if (FILE* p = ::popen((python() + " '" + script + "' " + GetParam() + " " + hub.ready() + " '" +
                         dir.path().string() + "' 2>&1")
                            .c_str(),
                        "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  EXPECT_NE(out.find("PASS"), std::string::npos) << out << "\n--- hub log ---\n" << read_all(log);
}

INSTANTIATE_TEST_SUITE_P(Tool, CodecE2e, ::testing::Values("control", "readonly"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
