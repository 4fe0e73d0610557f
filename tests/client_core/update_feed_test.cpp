// The feed side of the self-update: the signature check (against minisign
// itself), the HTTP(S) client on loopback servers, the channel's endpoint,
// and the update check as the page sees it.
#include <gtest/gtest.h>

#include <fstream>

#include "client_core/update/check.hpp"
#include "client_core/update/feed.hpp"
#include "client_core/update/http.hpp"
#include "client_core/update/minisign.hpp"
#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "update_support.hpp"

namespace fs = std::filesystem;
namespace update = ombrel_client_core::update;
namespace minisign = ombrel_client_core::update::minisign;
namespace http = ombrel_client_core::update::http;
using ombrel_test::FeedServer;
using ombrel_test::ScopedEnv;
using ombrel_test::shell;
using ombrel_test::TempDir;
using ombrel_test::TestKey;

namespace {

// Replaces the whole file, because an output stream truncates by default, and closes it on return,
// so the next command or request reads complete bytes. The parent folder must exist already, which
// is why the tests create their www folders first.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The shell prints something for "command -v" only when it finds the program, so empty output
// means it is missing. Callers then skip the test or leave out the comparison with the outside
// tool.
bool have(const char* program) { return !shell(std::string("command -v ") + program).empty(); }

// What minisign says about a signature: true when it verifies (pre-hashed required).
bool minisign_accepts(const fs::path& pub, const fs::path& file, const fs::path& sig) {
  // Starts as a failure, so minisign counts as accepting only once an exit status of 0 has been
  // stored here.
  int status = -1;
  shell("minisign -V -H -q -p " + ombrel_test::quoted_path(pub) + " -m " + ombrel_test::quoted_path(file) + " -x " +
            ombrel_test::quoted_path(sig) + " 2>/dev/null",
        &status);
  return status == 0;
}

// Builds a feed with one platform, linux-x86_64, which is the one the checks below look up. The
// JSON library escapes line breaks in the notes, so callers can pass them as they are.
std::string manifest(std::string_view version, std::string_view notes, std::string_view url, std::string_view sig) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["notes"] = notes;
  j["pub_date"] = "2026-12-01T00:00:00Z";
  j["platforms"]["linux-x86_64"]["url"] = url;
  j["platforms"]["linux-x86_64"]["signature"] = sig;
  return j.dump(2);
}

// The executable callback reports no path, so nothing built from this config knows an install
// folder. That is enough here, because these tests only resolve endpoints and check feeds and
// never install.
update::Config feed_config(const TestKey& key, std::string endpoint) {
  update::Config c;
  c.build = "test";
  c.pubkey = key.embedded();
  c.endpoints = {std::move(endpoint)};
  c.executable = [] { return std::optional<fs::path>(); };
  return c;
}

}  // namespace

// Each case is judged twice, by verify_file and by the minisign command, and both verdicts must
// match the expected one. A difference between the two implementations therefore shows up as a
// failure with the case's name.
TEST(UpdateSignature, AgreesWithMinisignOnEveryCase) {
  if (!have("minisign")) GTEST_SKIP() << "minisign is not installed";
  TempDir t;
  TestKey ours;
  TestKey other;
  write(t / "ours.pub", ours.public_file());
  const std::string package = "package bytes\n" + std::string(300'000, 'x');
  write(t / "pkg", package);
  std::string changed = package;
  // Flips the lowest bit of one byte, turning an 'x' (0x78) into a 'y' (0x79). The length stays
  // the same, so only a check of the contents can notice it.
  changed[1000] ^= 1;
  write(t / "changed", changed);

  // A key pair made by minisign itself, and its own signatures.
  ASSERT_EQ(std::system(("cd " + ombrel_test::quoted_path(t.path()) +
                         " && minisign -G -W -p m.pub -s m.key >/dev/null && minisign -S -s m.key -t 'ombrel-ardu 1' "
                         "-m pkg -x pkg.m.minisig >/dev/null && minisign -S -l -s m.key -m pkg -x pkg.legacy.minisig "
                         ">/dev/null")
                            .c_str()),
            0);
  const auto mkey = minisign::parse_public_key(ombrel_test::slurp(t / "m.pub"));
  ASSERT_TRUE(mkey) << mkey.error();
  const auto okey = minisign::parse_embedded_key(ours.embedded());
  ASSERT_TRUE(okey) << okey.error();

  const std::string good = ours.sign(package);
  std::string tampered_comment = good;
  // The replacement has the same 16 characters in length, so the layout of the signature text is
  // unchanged. The signature over the package still fits; what breaks is minisign's second
  // signature, which also covers the trusted comment.
  tampered_comment.replace(tampered_comment.find("ombrel-ardu test"), 16, "ombrel-ardu TEST");
  std::string truncated = good;
  // The first line break ends the untrusted comment, so the cut falls inside the base64 line below
  // it. Ten characters are not a multiple of four, so what remains cannot be a complete base64
  // text.
  truncated.erase(truncated.find('\n') + 20, 10);
  // Everything from the first line break on is the good signature, so size is the only thing
  // wrong. The comment alone has 70 * 1024 = 71680 characters, above the 65536 of 64 KiB.
  std::string long_text = "untrusted comment: " + std::string(70 * 1024, 'c') + good.substr(good.find('\n'));

  struct Case {
    const char* name;
    // Points into mkey or okey, which must outlive the table. It has to be the same key as the one
    // in pub, or the two verdicts would be about different keys.
    const minisign::PublicKey* key;
    fs::path pub;
    std::string signature;
    fs::path file;
    bool accepted;
  };
  const Case cases[] = {
      {"ours", &*okey, t / "ours.pub", good, t / "pkg", true},
      {"minisign's own", &*mkey, t / "m.pub", ombrel_test::slurp(t / "pkg.m.minisig"), t / "pkg", true},
      {"missing", &*okey, t / "ours.pub", "", t / "pkg", false},
      {"another key", &*okey, t / "ours.pub", other.sign(package), t / "pkg", false},
      {"another key (minisign's)", &*okey, t / "ours.pub", ombrel_test::slurp(t / "pkg.m.minisig"), t / "pkg", false},
      {"legacy", &*mkey, t / "m.pub", ombrel_test::slurp(t / "pkg.legacy.minisig"), t / "pkg", false},
      {"legacy (ours)", &*okey, t / "ours.pub", ours.sign(package, "ombrel-ardu test", true), t / "pkg", false},
      {"changed trusted comment", &*okey, t / "ours.pub", tampered_comment, t / "pkg", false},
      {"changed byte", &*okey, t / "ours.pub", good, t / "changed", false},
      {"truncated base64", &*okey, t / "ours.pub", truncated, t / "pkg", false},
      {"over 64 KiB", &*okey, t / "ours.pub", long_text, t / "pkg", false},
  };
  for (const auto& c : cases) {
    // The command needs the signature as a file, while verify_file takes the text itself. One file
    // is enough, as each case overwrites it before it is read.
    write(t / "case.minisig", c.signature);
    const auto verdict = minisign::verify_file(*c.key, c.signature, c.file);
    EXPECT_EQ(verdict.has_value(), c.accepted) << c.name << ": " << (verdict ? "" : verdict.error());
    // The size limit belongs to verify_file, so texts that reach it are not put to the command and
    // only our own verdict is checked.
    if (c.signature.size() < minisign::kMaxSignatureText) {
      EXPECT_EQ(minisign_accepts(c.pub, c.file, t / "case.minisig"), c.accepted) << c.name;
    }
  }
  // Both refusals are already in the table as plain rejections. Here their wording is fixed too,
  // so a legacy signature is not reported as damaged contents.
  EXPECT_EQ(minisign::verify_file(*okey, ours.sign(package, "x", true), t / "pkg").error(),
            "the package has a legacy signature, which is not accepted");
  EXPECT_EQ(minisign::verify_file(*okey, good, t / "changed").error(),
            "the package's signature does not match its contents");
}

// The endpoint comes from the configured URL, the channel and the environment variable. A channel
// replaces only the first /prod/ segment: for test, /prod/ardu/prod/x.json becomes
// /test/ardu/prod/x.json. A URL without that segment is used as it stands. An address in the
// variable wins over the channel, but must still be an absolute URL, and plain http passes for
// loopback and is refused for updates.example.
TEST(UpdateFeed, ChannelEndpoints) {
  TestKey key;
  const std::string configured = "https://updates.example/ardu/prod/{{target}}-{{arch}}/latest.json";
  struct Case {
    std::string configured;
    update::Channel channel;
    std::optional<std::string> env;
    std::string result;  // the endpoint, or "!" and the error
  };
  const Case cases[] = {
      {configured, update::Channel::prod, std::nullopt, "https://updates.example/ardu/prod/linux-x86_64/latest.json"},
      {configured, update::Channel::beta, std::nullopt, "https://updates.example/ardu/beta/linux-x86_64/latest.json"},
      {configured, update::Channel::dev, "", "https://updates.example/ardu/dev/linux-x86_64/latest.json"},
      {"https://u.example/prod/ardu/prod/x.json", update::Channel::test, std::nullopt,
       "https://u.example/test/ardu/prod/x.json"},
      {"https://u.example/ardu/latest.json", update::Channel::beta, std::nullopt, "https://u.example/ardu/latest.json"},
      {configured, update::Channel::prod, "http://127.0.0.1:9/latest.json", "http://127.0.0.1:9/latest.json"},
      {configured, update::Channel::beta, "http://127.0.0.1:9/latest.json", "http://127.0.0.1:9/latest.json"},
      {configured, update::Channel::prod, "latest.json", "!not an absolute http(s) URL: latest.json"},
      {configured, update::Channel::prod, "http://updates.example/latest.json",
       "!plain http is refused for updates.example: use https"},
  };
  for (const auto& c : cases) {
    // Has to be set before updater() is called, because the variable is read during that call. Its
    // scope is one round of the loop, so a case's override does not reach the next case.
    ScopedEnv env("OMBREL_UPDATE_ENDPOINT", c.env);
    const auto u = update::updater(feed_config(key, c.configured), c.channel);
    EXPECT_EQ(u ? u->endpoint : "!" + u.error(), c.result) << c.configured << " " << c.env.value_or("-");
  }
  // With the override removed and a usable endpoint configured, the cleared public key is the only
  // reason left for the refusal.
  ScopedEnv env("OMBREL_UPDATE_ENDPOINT", std::nullopt);
  auto keyless = feed_config(key, configured);
  keyless.pubkey.clear();
  EXPECT_EQ(update::updater(keyless, update::Channel::prod).error(), "this build has no update feed");
  {
    ombrel_test::LogCapture log("info");
    // Called directly, the function returns no endpoint when there is no /prod/ to replace.
    // Falling back to the configured URL is done by updater(), as the beta case without that
    // segment shows in the table above.
    EXPECT_EQ(update::channel_endpoint("https://u.example/x.json", update::Channel::beta), std::nullopt);
    bool warned = false;
    for (const auto& line : log.lines())
      warned |= line.find("WARN ombrel_client_core::update: configured updater endpoint has no /prod/ segment — cannot "
                          "derive a channel URL, staying on the default endpoint=\"https://u.example/x.json\"") !=
                std::string::npos;
    EXPECT_TRUE(warned);
  }
}

TEST(UpdateHttp, RedirectsLimitsAndStalls) {
  TempDir t;
  fs::create_directories(t / "www");
  write(t / "www/doc", "the document");
  FeedServer server(t / "www", t / "log");
  // Port 0 means the server is not listening. Stopping here avoids a row of misleading connection
  // errors further down.
  ASSERT_NE(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // Turns every outcome into one string: the status and the body, or "!" and the error. A path
  // starting with a slash goes to the loopback server, and anything else is taken as a full URL,
  // which lets the scheme and host rules be tested too.
  const auto fetch = [&](const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         std::uint64_t max = 1 << 20) {
    http::Request r;
    r.url = path.starts_with("/") ? base + path : path;
    r.timeout = timeout;
    r.max_body = max;
    auto got = http::get_text(r);
    return got ? std::to_string(got->first.status) + " " + got->second : "!" + got.error();
  };
  EXPECT_EQ(fetch("/doc"), "200 the document");
  // Five redirects are still followed and the sixth is refused, so these two lines pin both sides
  // of the limit.
  EXPECT_EQ(fetch("/redirect/5/doc"), "200 the document");
  EXPECT_EQ(fetch("/redirect/6/doc"), "!too many redirects");
  // Plain http is accepted as a redirect target when the host is localhost. The next line sends
  // the same kind of redirect to another host, which must be refused before any connection is
  // tried.
  EXPECT_EQ(fetch("/goto?http://localhost:" + std::to_string(server.port()) + "/doc"), "200 the document");
  EXPECT_EQ(fetch("/goto?http://192.0.2.1/doc"), "!refused a redirect to http://192.0.2.1/doc: only https is followed");
  // At this level a 404 is an ordinary answer with a status, not an error; the update check is
  // what turns it into a failure. Only the status is compared, since the body is the server's own
  // text.
  EXPECT_EQ(fetch("/missing").substr(0, 4), "404 ");
  EXPECT_EQ(fetch("/stall", std::chrono::milliseconds(300)), "!the request timed out after 300 ms");
  // The two limits work at different moments. A length announced in the headers is refused at once
  // and named in the message, here 629145600 against 1 << 20 = 1048576. Without an announced
  // length the bytes have to be counted as they arrive.
  EXPECT_EQ(fetch("/huge"), "!the answer is larger than 1048576 bytes (629145600 announced)");
  EXPECT_EQ(fetch("/endless"), "!the answer is larger than 1048576 bytes");
  EXPECT_EQ(fetch("http://192.0.2.1/doc"), "!plain http is refused for 192.0.2.1: use https");
  EXPECT_EQ(fetch("ftp://x/doc"), "!not an absolute http(s) URL: ftp://x/doc");
  // The same document as curl fetches it.
  if (have("curl")) {
    EXPECT_EQ(shell("curl -s " + base + "/redirect/2/doc -L"), "the document");
  }
}

// The steps build on each other: one Updates object keeps the declined version and the channel,
// and update-latest.json keeps the last good result. Moving a step changes what the later ones
// should expect. Each check fetches the feed again, so rewriting the file is enough to publish
// something new.
TEST(UpdateCheck, OverHttpAsThePageSeesIt) {
  TempDir t;
  TempDir home;
  // Sends update-latest.json into a temporary folder instead of the real home of whoever runs the
  // test.
  ScopedEnv env_home("OMBREL_HOME", home.path().native());
  ScopedEnv env_endpoint("OMBREL_UPDATE_ENDPOINT", std::nullopt);
  TestKey key;
  const std::string sig = key.sign("pkg");
  fs::create_directories(t / "www/ardu/prod/linux-x86_64");
  fs::create_directories(t / "www/ardu/beta/linux-x86_64");
  FeedServer server(t / "www", t / "log");
  ASSERT_NE(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto feed = t / "www/ardu/prod/linux-x86_64/latest.json";
  // The notes hold two sections, but the status expected below carries only the one for v1.4.0;
  // the section for 1.0.32 is cut off before the text reaches the page.
  write(feed, manifest("1.4.0", "## v1.4.0\n- a\n## 1.0.32\n- old", base + "/pkg.tar.gz", sig));

  auto app = std::make_shared<ombrel_test::EventApp>();
  auto u = std::make_shared<update::Updates>(
      true, false, feed_config(key, base + "/ardu/prod/{{target}}-{{arch}}/latest.json"), update::Prefs{});
  update::check(app, u.get());
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{
                                 R"({"kind":"checking"})",
                                 R"({"kind":"available","version":"1.4.0","notes":"## v1.4.0\n- a","declined":false})"}));
  const auto latest = nlohmann::json::parse(ombrel_test::slurp(home / ".ombrel/update-latest.json"));
  EXPECT_EQ(latest["latest"], "1.4.0");
  EXPECT_EQ(latest["channel"], "prod");
  // Both times are converted to signed numbers first, because an unsigned difference would wrap
  // around if the stored time were the later one. The margin of 100 seconds allows for a slow
  // machine.
  EXPECT_LT(std::abs(static_cast<long long>(latest["checked_at"].get<std::uint64_t>()) -
                     static_cast<long long>(update::epoch_seconds_now())),
            100);

  // Declined, byte for byte.
  update::update_dismiss(app, *u, "1.4.0");
  // Declining does not hide the update. It is still reported as available, and only the declined
  // flag changes.
  update::check(app, u.get());
  EXPECT_EQ(app->statuses().back(), R"({"kind":"available","version":"1.4.0","notes":"## v1.4.0\n- a","declined":true})");
  // The same release number with a "v" in front is a different text from the "1.4.0" that was
  // declined, so the offer counts as new and the flag is false again.
  write(feed, manifest("v1.4.0", "", base + "/pkg.tar.gz", sig));
  update::check(app, u.get());
  EXPECT_EQ(app->statuses().back(), R"({"kind":"available","version":"v1.4.0","notes":null,"declined":false})");

  // Nothing newer: upToDate and an empty "latest".
  write(feed, manifest("1.0.32", "", base + "/pkg.tar.gz", sig));
  update::check(app, u.get());
  EXPECT_EQ(app->statuses().back(), R"({"kind":"upToDate"})");
  EXPECT_EQ(nlohmann::json::parse(ombrel_test::slurp(home / ".ombrel/update-latest.json"))["latest"], "");

  // Failures: the text reaches the page, and update-latest.json stays.
  const std::pair<std::string, std::string> failures[] = {
      {"not json", "the update feed is not JSON: "},
      {R"({"version":"2.0.0","platforms":{}})", "the update feed has no package for linux-x86_64"},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"x"}}})",
       "the update feed's package for linux-x86_64 has no signature"},
  };
  for (const auto& [text, error] : failures) {
    write(feed, text);
    // A fresh capture for each case, so a warning logged by an earlier failure cannot satisfy this
    // one.
    ombrel_test::LogCapture log("info");
    update::check(app, u.get());
    const auto status = nlohmann::json::parse(app->statuses().back());
    EXPECT_EQ(status["kind"], "checkFailed");
    // Compared by its beginning, because for broken JSON the parser's own message follows the
    // fixed part.
    EXPECT_TRUE(status["error"].get<std::string>().starts_with(error)) << status;
    bool logged = false;
    for (const auto& line : log.lines())
      logged |= line.find("WARN ombrel_client_core::update: update check failed error=") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  // With the file gone the server answers 404. The stored result must still be the one from the
  // last successful check, the one that found nothing newer.
  fs::remove(feed);
  update::check(app, u.get());
  EXPECT_EQ(app->statuses().back(), R"({"kind":"checkFailed","error":"the update feed answered with status: 404 Not Found"})");
  EXPECT_EQ(nlohmann::json::parse(ombrel_test::slurp(home / ".ombrel/update-latest.json"))["latest"], "");

  // Channel beta reads its own folder.
  write(t / "www/ardu/beta/linux-x86_64/latest.json", manifest("1.5.0-beta.1", "", base + "/pkg.tar.gz", sig));
  // The endpoint is worked out again for each check, so changing the preference is enough: /prod/
  // in the configured URL becomes /beta/. The server's request list at the end proves which folder
  // was read.
  u->prefs.channel = update::Channel::beta;
  update::check(app, u.get());
  EXPECT_EQ(app->statuses().back(),
            R"({"kind":"available","version":"1.5.0-beta.1","notes":null,"declined":false})");
  EXPECT_EQ(server.requests().back(), "/ardu/beta/linux-x86_64/latest.json");
}

TEST(UpdateCheck, OverHttpsWithTheSystemTrustStore) {
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir t;
  TempDir home;
  ScopedEnv env_home("OMBREL_HOME", home.path().native());
  const std::string dir = ombrel_test::quoted_path(t.path());
  // A test CA, and two server certificates signed by it: for localhost, and for another name.
  const std::string make =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
      "2>/dev/null"
      " && for n in localhost other.example; do"
      "  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null &&"
      "  printf 'subjectAltName=DNS:%s\\n' $n > $n.ext &&"
      "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext "
      "2>/dev/null; done";
  ASSERT_EQ(std::system(make.c_str()), 0);
  TestKey key;
  fs::create_directories(t / "www");
  write(t / "www/latest.json", manifest("1.4.0", "", "https://localhost/pkg", key.sign("pkg")));
  // Both servers offer the same folder, and the same CA signed both certificates. The name in the
  // certificate is the only difference, so a failure with the second one must come from the host
  // name check.
  FeedServer good(t / "www", t / "log1", std::pair{t / "localhost.pem", t / "localhost.key"});
  FeedServer wrong(t / "www", t / "log2", std::pair{t / "other.example.pem", t / "other.example.key"});
  auto app = std::make_shared<ombrel_test::EventApp>();
  // SSL_CERT_FILE is the variable OpenSSL reads for its default trusted certificates. It and the
  // endpoint are set only while one check runs, and each run gets its own Updates object, so no
  // run influences another.
  const auto run_check = [&](int port, std::optional<std::string> ca) {
    ScopedEnv cert("SSL_CERT_FILE", ca);
    ScopedEnv endpoint("OMBREL_UPDATE_ENDPOINT", "https://localhost:" + std::to_string(port) + "/latest.json");
    update::Updates u(true, false, feed_config(key, ""), {});
    update::check(app, &u);
    return nlohmann::json::parse(app->statuses().back());
  };
  const auto ok = run_check(good.port(), (t / "ca.pem").native());
  EXPECT_EQ(ok["kind"], "available") << ok;
  const auto other_name = run_check(wrong.port(), (t / "ca.pem").native());
  EXPECT_EQ(other_name["kind"], "checkFailed");
  EXPECT_NE(other_name["error"].get<std::string>().find("the TLS handshake with localhost failed"), std::string::npos)
      << other_name;
  // The same server that was accepted above, now without the test CA among the trusted
  // certificates. The certificate is unchanged, so only the missing trust can cause the refusal.
  const auto untrusted = run_check(good.port(), std::nullopt);
  EXPECT_EQ(untrusted["kind"], "checkFailed");
  EXPECT_NE(untrusted["error"].get<std::string>().find("certificate verify failed"), std::string::npos) << untrusted;
  // curl agrees on all three.
  if (have("curl")) {
    int status = 0;
    shell("curl -s -o /dev/null --cacert " + ombrel_test::quoted_path(t / "ca.pem") + " https://localhost:" +
              std::to_string(good.port()) + "/latest.json",
          &status);
    EXPECT_EQ(status, 0);
    shell("curl -s -o /dev/null --cacert " + ombrel_test::quoted_path(t / "ca.pem") + " https://localhost:" +
              std::to_string(wrong.port()) + "/latest.json",
          &status);
    EXPECT_NE(status, 0);
  }
}

TEST(UpdateFeed, TheFeedMakerSignsWhatTheCheckAccepts) {
  if (!have("minisign")) GTEST_SKIP() << "minisign is not installed";
  TempDir t;
  fs::create_directories(t / "tree/bin");
  write(t / "tree/bin/ombrel-ardu", "#!/bin/sh\n");
  write(t / "tree/.ombrel-install", "");
  const fs::path fixtures = fs::path(OMBREL_SOURCE_DIR) / "tests/fixtures/update";
  int status = -1;
  // Runs the script inside the temporary folder, because it leaves latest.json and the archive in
  // the current directory, where the lines below look for them.
  shell("cd " + ombrel_test::quoted_path(t.path()) + " && " + std::string(OMBREL_SOURCE_DIR) +
            "/tools/make_update_feed.sh 1.4.0 '## 1.4.0' tree " + ombrel_test::quoted_path(fixtures / "minisign.key") +
            " http://127.0.0.1:9/feed",
        &status);
  ASSERT_EQ(status, 0);
  // Read with the parser the update check itself uses, so the script and the app cannot drift
  // apart in the feed's format.
  const auto release = update::parse_manifest(ombrel_test::slurp(t / "latest.json"));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.4.0");
  EXPECT_EQ(release->url, "http://127.0.0.1:9/feed/ombrel-ardu-1.4.0-linux-x86_64.tar.gz");
  EXPECT_NE(release->signature.find("trusted comment: ombrel-ardu 1.4.0\n"), std::string::npos);
  const auto key = minisign::parse_public_key(ombrel_test::slurp(fixtures / "minisign.pub"));
  ASSERT_TRUE(key);
  // Verifies the archive on disk with the signature taken from the feed, which ties the two
  // outputs of the script together.
  EXPECT_TRUE(minisign::verify_file(*key, release->signature, t / "ombrel-ardu-1.4.0-linux-x86_64.tar.gz"));
  EXPECT_NE(shell("tar -tzf " + ombrel_test::quoted_path(t / "ombrel-ardu-1.4.0-linux-x86_64.tar.gz")).find("./bin/ombrel-ardu"),
            std::string::npos);
}
