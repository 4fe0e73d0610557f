// The install and the channel change, in process, against a loopback feed
// and real install folders: what the page sees, what the site holds after
// success and after every failure, and the packages that are refused.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "client_core/exit_on_external_stop.hpp"
#include "client_core/update/http.hpp"
#include "client_core/update/install.hpp"
#include "client_core/update/relaunch.hpp"
#include "proclock/proclock.hpp"
#include "client_core/update/unpack.hpp"
#include "common/temp_env.hpp"
#include "update_support.hpp"

namespace fs = std::filesystem;
namespace update = ombrel_client_core::update;
using ombrel_test::FeedServer;
using ombrel_test::quoted_path;
using ombrel_test::ScopedEnv;
using ombrel_test::shell;
using ombrel_test::TempDir;
using ombrel_test::TestKey;

namespace {

// Creates missing parent folders first, so callers can name a deep path in a new tree directly. An
// existing file is replaced as a whole.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// An install root holding a program that prints `word`.
void make_site(const fs::path& root, std::string_view word) {
  // The printed word makes the two trees distinguishable by running them: "old" for the installed
  // copy and "new" for the package.
  write_file(root / "bin/ombrel-ardu", "#!/bin/sh\necho " + std::string(word) + "\n");
  // A newly written file is not executable, and a tree without an executable bin/ombrel-ardu is
  // refused as a package. The mode also travels through tar into the installed copy.
  fs::permissions(root / "bin/ombrel-ardu", fs::perms(0755));
  // The marker that makes a folder an install root. Without it install() refuses with
  // kNotInstallRoot, and a package lacking it fails check_tree.
  write_file(root / ".ombrel-install", "");
  write_file(root / "share/readme", std::string(word) + " readme\n");
}

// Compares names and contents in both directions, but not file modes; those are checked separately
// where they matter. Any exit status other than 0, including a missing folder, counts as
// different.
bool same_tree(const fs::path& a, const fs::path& b) {
  int status = -1;
  shell("diff -r " + quoted_path(a) + " " + quoted_path(b) + " >/dev/null 2>&1", &status);
  return status == 0;
}

std::string manifest(std::string_view version, std::string_view url, std::string_view sig) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["notes"] = "## 1.4.0\n- new";
  j["pub_date"] = "2026-12-01T00:00:00Z";
  j["platforms"]["linux-x86_64"]["url"] = url;
  j["platforms"]["linux-x86_64"]["signature"] = sig;
  return j.dump();
}

// Runs one coroutine to its end on an event loop of its own. run() returns once no work is left,
// so the future is ready by then, and get() hands back the result or rethrows what the coroutine
// threw.
template <class T>
T run_async(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// A site, a signed package of a newer tree and a feed naming it.
struct Fixture {
  // The order of the members matters. The folders come before the environment and the server that
  // use them, and destruction runs in reverse, so the server and the variables are gone before the
  // folders are.
  TempDir t;
  TempDir home;
  ScopedEnv env_home{"OMBREL_HOME", home.path().native()};
  ScopedEnv env_endpoint{"OMBREL_UPDATE_ENDPOINT", std::nullopt};
  TestKey key;
  // Optional because the server can only start once the constructor has created the www folder it
  // serves.
  std::optional<FeedServer> server;
  std::string base;
  // Filled in by the relaunch callback instead of starting a program. Empty after a failure means
  // that no relaunch was asked for.
  std::optional<fs::path> relaunched;
  std::shared_ptr<ombrel_test::EventApp> app = std::make_shared<ombrel_test::EventApp>();

  Fixture() {
    make_site(t / "site", "old");
    // An untouched copy of the installed tree, against which the tests compare the site after a
    // failure.
    fs::copy(t / "site", t / "site-copy", fs::copy_options::recursive);
    make_site(t / "tree", "new");
    write_file(t / "tree/lib/data.bin", std::string(3 << 20, 'd'));  // several chunks
    fs::create_directories(t / "www");
    // Packing "." from inside the tree includes the hidden marker file and gives entry names that
    // begin with "./". A failure aborts, since a fatal test assertion cannot be used in a
    // constructor.
    if (std::system(("tar -czf " + quoted_path(t / "www/pkg.tar.gz") + " -C " + quoted_path(t / "tree") + " .").c_str()) !=
        0)
      std::abort();
    server.emplace(t / "www", t / "log");
    // The port is known only after the server has started, and publish() puts this base into the
    // package URL, so these steps cannot change places.
    base = "http://127.0.0.1:" + std::to_string(server->port());
    publish("1.4.0", "/pkg.tar.gz");
  }
  // Without a given signature, the package is signed as it is on disk at this moment. Passing one
  // made earlier lets a test change the package afterwards and still publish the old signature.
  void publish(std::string_view version, std::string_view path, std::optional<std::string> sig = std::nullopt) {
    write_file(t / "www/latest.json", manifest(version, base + std::string(path),
                                               sig ? *sig : key.sign(ombrel_test::slurp(t / "www/pkg.tar.gz"))));
  }
  // The callback keeps a pointer to this fixture, so the fixture must outlive the object returned.
  // The executable path lies inside the test's site, which makes that folder the one to be
  // replaced.
  std::shared_ptr<update::Updates> updates(bool owns = true) {
    update::Config c;
    c.build = "test";
    c.pubkey = key.embedded();
    c.endpoints = {base + "/latest.json"};
    const fs::path exe = t / "site/bin/ombrel-ardu";
    c.executable = [exe] { return std::optional<fs::path>(exe); };
    c.relaunch = [this](fs::path p) { relaunched = p; };
    return std::make_shared<update::Updates>(owns, false, c, update::Prefs{});
  }
  // Any request other than the one for the feed is an attempt to fetch the package, including one
  // that ended in a 404.
  bool downloaded_package() const {
    for (const auto& r : server->requests())
      if (r != "/latest.json") return true;
    return false;
  }
  // Looks for both kinds of unfinished work: an unpacked tree beside the site and a download in
  // the home folder. A site.old- folder is not counted, because a successful install leaves one on
  // purpose.
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename().native().starts_with("site.new-")) return true;
    // The .ombrel folder may not exist yet. With an error code the iterator is then simply empty
    // instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / ".ombrel", ec))
      if (e.path().filename().native().starts_with("update-download-")) return true;
    return false;
  }
};

}  // namespace

TEST(UpdateInstall, InstallsTheVerifiedTreeAndAsksForTheRelaunch) {
  Fixture f;
  auto u = f.updates();
  const auto done = update::install(f.app, *u, "1.4.0");
  ASSERT_TRUE(done) << done.error();
  const auto statuses = f.app->statuses();
  const auto total = fs::file_size(f.t / "www/pkg.tar.gz");
  const std::string full = R"({"kind":"downloading","version":"1.4.0","downloaded":)" + std::to_string(total) +
                           R"(,"total":)" + std::to_string(total) + "}";
  // The last two entries are read by index below, so the count has to be checked first. The first
  // status comes before the server has answered, hence its null total.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), R"({"kind":"downloading","version":"1.4.0","downloaded":0,"total":null})");
  EXPECT_EQ(statuses[statuses.size() - 2], full);
  EXPECT_EQ(statuses.back(), R"({"kind":"installing","version":"1.4.0"})");
  EXPECT_TRUE(same_tree(f.t / "site", f.t / "tree"));
  EXPECT_EQ(f.relaunched, f.t / "site/bin/ombrel-ardu");
  // Running the installed program proves more than the tree comparison does: the executable bit
  // survived the packing and unpacking.
  EXPECT_EQ(shell(quoted_path(f.t / "site/bin/ombrel-ardu")), "new\n");
  EXPECT_FALSE(f.leftovers());
  // The old copy waits beside the new one until the next start removes it.
  const fs::path old = f.t.path() / ("site.old-" + std::to_string(::getpid()));
  EXPECT_TRUE(same_tree(old, f.t / "site-copy"));
  // Gives the old copy another number than this process's own, as a leftover of an earlier run
  // would have. The numbered names are removed, while the one ending in "x" has to stay.
  fs::rename(old, f.t / "site.old-1");
  fs::create_directories(f.t / "site.new-2");
  fs::create_directories(f.t / "site.old-x");  // not a name this code makes
  update::remove_leftovers(f.t / "site");
  EXPECT_FALSE(fs::exists(f.t / "site.old-1"));
  EXPECT_FALSE(fs::exists(f.t / "site.new-2"));
  EXPECT_TRUE(fs::exists(f.t / "site.old-x"));
}

TEST(UpdateInstall, FailuresLeaveTheSiteAsItWas) {
  struct Case {
    const char* name;
    std::string version;  // the feed's
    std::string path;     // the package's
    bool tamper;
    std::string error;
    bool downloads;
  };
  // The user always agrees to 1.4.0. A feed that meanwhile names 1.5.0, or only 1.0.32, is refused
  // before the package is requested, so downloads is false there. The last case announces
  // 629145600 bytes against a limit of 512 * 1024 * 1024 = 536870912.
  const Case cases[] = {
      {"changed byte", "1.4.0", "/pkg.tar.gz", true, "the package's signature does not match its contents", true},
      {"404", "1.4.0", "/missing.tar.gz", false, "`Download request failed with status: 404 Not Found`", true},
      {"moved on", "1.5.0", "/pkg.tar.gz", false, "the offered version changed to 1.5.0 while you were deciding",
       false},
      {"nothing offered", "1.0.32", "/pkg.tar.gz", false, "the update is no longer offered", false},
      {"too large", "1.4.0", "/huge", false, "the answer is larger than 536870912 bytes (629145600 announced)", true},
  };
  for (const auto& c : cases) {
    // A new site, server and home for each case, so that nothing left by one failure can hide or
    // cause another.
    Fixture f;
    std::optional<std::string> sig;
    if (c.tamper) {
      // The signature is made before the byte is changed, so it belongs to the original package.
      // Opening the file for both reading and writing keeps the rest of it; opening it for output
      // alone would empty it.
      sig = f.key.sign(ombrel_test::slurp(f.t / "www/pkg.tar.gz"));
      std::fstream pkg(f.t / "www/pkg.tar.gz", std::ios::in | std::ios::out | std::ios::binary);
      pkg.seekp(100);
      pkg.put('\x55');
    }
    f.publish(c.version, c.path, sig);
    auto u = f.updates();
    const auto done = update::install(f.app, *u, "1.4.0");
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(f.app->statuses().back(), nlohmann::ordered_json({{"kind", "failed"}, {"error", c.error}}).dump()) << c.name;
    EXPECT_EQ(f.downloaded_package(), c.downloads) << c.name;
    EXPECT_TRUE(same_tree(f.t / "site", f.t / "site-copy")) << c.name;
    EXPECT_FALSE(f.relaunched) << c.name;
    EXPECT_FALSE(f.leftovers()) << c.name;
    // The signature is judged after the page has been told "installing", so that status comes
    // right before the failure. The site is still untouched at that point.
    if (c.tamper) {
      const auto s = f.app->statuses();
      EXPECT_EQ(s[s.size() - 2], R"({"kind":"installing","version":"1.4.0"})");
    }
  }
}

TEST(UpdateInstall, RefusalsBeforeAnyRequest) {
  Fixture f;
  // An app that does not own the update is refused first, with the error returned to the caller
  // and no status sent to the page.
  EXPECT_EQ(update::install(f.app, *f.updates(false), "1.4.0").error(), update::kNotOwner);
  EXPECT_TRUE(f.app->statuses().empty());
  // A copy outside an install root: refused before any request, the status
  // unchanged (the page already said it cannot update itself).
  fs::remove(f.t / "site/.ombrel-install");
  EXPECT_EQ(update::install(f.app, *f.updates(), "1.4.0").error(), update::kNotInstallRoot);
  EXPECT_TRUE(f.app->statuses().empty());
  // Puts the marker back, so that the read-only volume is the only reason left for the next
  // refusal.
  write_file(f.t / "site/.ombrel-install", "");
  // The same site bind-mounted read-only, in a private mount namespace.
  const auto out = ombrel_test::in_child([&]() -> std::string {
    // Mount changes need privileges that many machines do not grant. The child then returns a text
    // beginning with "skip", and only this part of the test is left out.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    // Marks the mounts as private, so that the bind mount made next does not spread back to the
    // rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: no private mounts";
    const std::string site = (f.t / "site").native();
    // Takes two calls, because Linux ignores the read-only flag on the first bind mount and
    // applies it only on a remount.
    if (::mount(site.c_str(), site.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, site.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return "skip: cannot bind-mount";
    auto u = f.updates();
    const auto state = update::update_state(*u)["install"].dump();
    return state + " " + update::install(f.app, *u, "1.4.0").error();
  });
  if (!out.starts_with("skip")) {
    EXPECT_EQ(out, R"({"kind":"readOnly"} this copy is on a read-only volume, so it cannot replace itself — move it )"
                   "to Applications and open it from there");
  }
  EXPECT_TRUE(f.app->statuses().empty());
  // The child's own statuses are lost with its memory, but its requests would have reached this
  // server. An empty list therefore covers the refusal in the child as well.
  EXPECT_TRUE(f.server->requests().empty());
}

TEST(UpdateInstall, NoContentLengthShowsNoTotal) {
  Fixture f;
  f.publish("1.4.0", "/nolength/pkg.tar.gz");
  ASSERT_TRUE(update::install(f.app, *f.updates(), "1.4.0"));
  const auto statuses = f.app->statuses();
  // Leaves out the last status, "installing", which carries no total. Writing i + 1 < size() also
  // keeps an empty list from wrapping around, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i)
    EXPECT_NE(statuses[i].find(R"("total":null)"), std::string::npos) << statuses[i];
  EXPECT_TRUE(same_tree(f.t / "site", f.t / "tree"));
}

// SIGTERM while the package arrives (the server sends its first piece and
// then nothing): the app's external stop ends the download at once, the
// install fails without touching the site, its file is gone and nothing is
// relaunched. In a child process: the stop is once per process.
TEST(UpdateInstall, AnExternalStopDuringTheDownloadEndsItWithoutARelaunch) {
  Fixture f;
  f.publish("1.4.0", "/slow/pkg.tar.gz");
  const auto out = ombrel_test::in_child([&]() -> std::string {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, ombrel_client_core::exit_on_external_stop(f.app), boost::asio::detached);
    // Without this step SIGTERM could arrive before the coroutine has begun to wait for it, and
    // its default action would kill the child.
    io.poll();  // the signals are handled from here on
    std::thread runtime([&] { io.run(); });
    auto u = f.updates();
    // Written by the installer thread and read only after that thread has been joined, so it needs
    // no lock.
    std::expected<void, std::string> done;
    std::thread installer([&] { done = update::install(f.app, *u, "1.4.0"); });
    // True once a status reports received bytes. The first "downloading" status has a count of 0
    // and does not show that anything has arrived.
    const auto counted = [&] {
      for (const auto& s : f.app->statuses()) {
        const auto j = nlohmann::json::parse(s);
        if (j["kind"] == "downloading" && j["downloaded"].get<std::uint64_t>() > 0) return true;
      }
      return false;
    };
    // Waits at most 3000 * 10 ms = 30 seconds, so a download that never starts fails the test
    // instead of hanging it.
    for (int i = 0; i < 3000 && !counted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Confirms that a partial download really exists before the stop. Otherwise finding no
    // leftovers at the end would prove nothing.
    const bool arriving = counted() && f.leftovers();
    ::kill(::getpid(), SIGTERM);
    // The event loop must keep running until the installer has ended, because the loop handles the
    // signal that stops the download. Only then is it stopped and its thread joined.
    installer.join();
    io.stop();
    runtime.join();
    return fmt::format("{}|{}|{}|{}", arriving, done ? "installed" : done.error(), f.app->statuses().back(),
                       f.relaunched || update::requested_relaunch() ? "relaunch" : "none");
  });
  const std::string stopped(update::http::kStopped);
  EXPECT_EQ(out, "true|" + stopped + "|" + nlohmann::ordered_json({{"kind", "failed"}, {"error", stopped}}).dump() +
                     "|none");
  EXPECT_TRUE(same_tree(f.t / "site", f.t / "site-copy"));
  EXPECT_FALSE(f.leftovers());
}

// After the app began to quit, an install neither starts nor relaunches.
TEST(UpdateInstall, NoInstallOnceTheAppIsQuitting) {
  Fixture f;
  const auto out = ombrel_test::in_child([&]() -> std::string {
    // Quitting is remembered for the whole process, so this runs in a child and the other tests
    // can still install. With no install under way, the wait of zero seconds succeeds at once.
    update::abandon_installs();
    auto u = f.updates();
    const auto done = update::install(f.app, *u, "1.4.0");
    return fmt::format("{}|{}|{}", done ? "installed" : done.error(), f.app->statuses().size(),
                       update::wait_for_installs(std::chrono::seconds(0)));
  });
  EXPECT_EQ(out, std::string(update::kQuitting) + "|0|true");
  EXPECT_TRUE(f.server->requests().empty());
  EXPECT_TRUE(same_tree(f.t / "site", f.t / "site-copy"));
}

TEST(UpdateUnpack, RefusedPackagesNameTheEntry) {
  TempDir t;
  // Archives made by Python's tarfile, one odd entry each beside a good tree.
  const std::string make = R"PY(
import io, sys, tarfile
def add(tar, name, data=b"", mode=0o644, type=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name); info.mode = mode; info.type = type; info.linkname = link
    info.size = len(data) if type == tarfile.REGTYPE else 0
    tar.addfile(info, io.BytesIO(data) if type == tarfile.REGTYPE else None)
for kind in sys.argv[2:]:
  with tarfile.open(sys.argv[1] + "/" + kind + ".tar.gz", "w:gz") as tar:
    if kind != "no-bin": add(tar, "./bin/ombrel-ardu", b"#!/bin/sh\n", 0o755)
    if kind != "no-marker": add(tar, "./.ombrel-install")
    if kind == "dotdot": add(tar, "../x")
    if kind == "absolute": add(tar, "/etc/x")
    if kind == "symlink": add(tar, "./bin/link", type=tarfile.SYMTYPE, link="/etc/passwd")
    if kind == "hardlink": add(tar, "./bin/hard", type=tarfile.LNKTYPE, link="./bin/ombrel-ardu")
    if kind == "device": add(tar, "./dev", type=tarfile.CHRTYPE)
    if kind == "setuid": add(tar, "./bin/su", b"x", 0o4755)
    if kind == "big": add(tar, "./big", b"y" * 5000)
    if kind == "modes": add(tar, "./bin/open", b"x", 0o777); add(tar, "./data", b"x", 0o666)
)PY";
  write_file(t / "make.py", make);
  struct Case {
    const char* kind;
    std::string result;  // "" for a good tree
  };
  const Case cases[] = {
      {"good", ""},
      {"modes", ""},
      {"dotdot", "the package holds a path that climbs out: ../x"},
      {"absolute", "the package holds an absolute path: /etc/x"},
      {"symlink", "the package holds a symbolic link: ./bin/link"},
      {"hardlink", "the package holds a hard link: ./bin/hard"},
      {"device", "the package holds a special file: ./dev"},
      {"setuid", "the package holds a set-user-id or set-group-id file: ./bin/su"},
      {"big", "the package unpacks to more than 4096 bytes at ./big"},
      {"no-bin", "the package has no executable bin/ombrel-ardu"},
      {"no-marker", "the package has no .ombrel-install marker"},
  };
  // The script gets its list from the table, so both always cover the same kinds. A kind that the
  // script has no special line for becomes a plain good tree.
  std::string kinds;
  for (const auto& c : cases) kinds += std::string(" ") + c.kind;
  ASSERT_EQ(std::system(("python3 " + quoted_path(t / "make.py") + " " + quoted_path(t.path()) + kinds).c_str()), 0);
  // What "../x" would climb out to: beside the test's folder, in the shared
  // temporary folder, where another program may have put one already.
  const fs::path climbed = t.path().parent_path() / "x";
  const bool climbed_before = fs::exists(climbed);
  for (const auto& c : cases) {
    const fs::path archive = t / (std::string(c.kind) + ".tar.gz");
    const fs::path dest = t / (std::string(c.kind) + ".new-1");
    // The limit of 4096 bytes is exceeded only by "big", with its 5000 bytes. check_tree runs only
    // on a tree that unpacked, so the result holds the first error of the two steps.
    auto done = update::unpack(archive, dest, 4096);
    if (done) done = update::check_tree(dest);
    EXPECT_EQ(done ? "" : done.error(), c.result) << c.kind;
    // A refusal during unpacking must also remove what was already written. The two "has no"
    // errors come from check_tree, after the unpacking succeeded, and are not held to this.
    if (!c.result.empty() && !done.error().starts_with("the package has no")) {
      EXPECT_FALSE(fs::exists(dest)) << c.kind;
    }
    EXPECT_EQ(fs::exists(climbed), climbed_before) << c.kind;
  }
  // Modes are masked: executables 0755, the rest 0644; tar lists the same entries.
  EXPECT_EQ(fs::status(t / "modes.new-1/bin/open").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(t / "modes.new-1/data").permissions(), fs::perms(0644));
  // Shows that the archive really contains the link, so the refusal above was for the intended
  // entry and not for a badly made package.
  EXPECT_NE(shell("tar -tzvf " + quoted_path(t / "symlink.tar.gz")).find("bin/link -> /etc/passwd"), std::string::npos);
}

TEST(UpdateUnpack, ASecondRenameThatFailsPutsTheOldTreeBack) {
  TempDir t;
  make_site(t / "site", "old");
  make_site(t / "site.new-1", "new");
  int calls = 0;
  // The rename function is passed in so that a failure can be staged. The first call moves the old
  // tree aside, the second fails as if the target were on another file system, and later calls are
  // real again, which lets the old tree return.
  const auto failed = update::swap_in(t / "site", t / "site.new-1", [&](const char* a, const char* b) {
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(a, b);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(shell(quoted_path(t / "site/bin/ombrel-ardu")), "old\n");
  EXPECT_TRUE(fs::exists(t / "site.new-1"));
}

TEST(UpdateChannel, ExactNamesAChangeChecksAtOnce) {
  Fixture f;
  auto u = f.updates();
  u->prefs.declined = "1.3.0";
  u->prefs.age_snoozed_at = 7;
  // Names must match exactly: a capital letter or a leading space is enough for a refusal, and the
  // error repeats the text as it was given.
  for (const char* bad : {"Beta", " beta", ""}) {
    const auto r = run_async(update::update_set_channel(f.app, u, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("unknown channel: ") + bad);
  }
  EXPECT_TRUE(run_async(update::update_set_channel(f.app, u, "prod")));  // the current one: nothing
  EXPECT_TRUE(f.app->statuses().empty());
  EXPECT_FALSE(fs::exists(f.home / ".ombrel/update.json"));
  EXPECT_TRUE(f.server->requests().empty());

  EXPECT_TRUE(run_async(update::update_set_channel(f.app, u, "beta")));
  // Changing the channel drops the declined version, since that answer belonged to the other
  // channel's offer, but keeps the snooze time of 7. The text is compared exactly, including its
  // layout.
  EXPECT_EQ(ombrel_test::slurp(f.home / ".ombrel/update.json"),
            "{\n  \"channel\": \"beta\",\n  \"declined\": null,\n  \"age_snoozed_at\": 7\n}");
  // The check has finished by the time the coroutine returns, so both statuses are there. This
  // feed's URL has no /prod/ segment, so beta reads the same address and finds the same offer.
  const auto statuses = f.app->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], R"({"kind":"checking"})");
  EXPECT_EQ(nlohmann::json::parse(statuses[1])["kind"], "available");
}

TEST(UpdateRelaunch, TheNewCopyStartsAtExitWithTheOldArgumentsAndTheLockFree) {
  TempDir t;
  // The stand-in new copy: records its arguments and whether the data lock is free.
  write_file(t / "site/bin/ombrel-ardu",
             "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; flock -n " + quoted_path(t / "locks/app.lock") +
                 " true && echo free || echo held; } > " + quoted_path(t / "relaunched") + "\n");
  fs::permissions(t / "site/bin/ombrel-ardu", fs::perms(0755));
  const pid_t child = ::fork();
  if (child == 0) {
    // The old copy: holds the lock, asks for the relaunch, and quits.
    if (!ombrel_proclock::try_claim(t.path(), "app")) ::_exit(3);
    // Stored before the relaunch is requested, so the new copy gets them. The argument with a
    // space shows that arguments are passed on one by one, not joined and split again.
    update::remember_arguments({"--flag", "two words"});
    std::atexit([] { update::relaunch_if_requested(); });
    update::request_relaunch(t / "site/bin/ombrel-ardu");
    // exit() runs the handler registered above, which is where the new copy starts; _exit() would
    // skip it. The request before it only records the path.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // printf repeats its format for each argument, which gives "--flag|two words|". The word "free"
  // means that flock obtained the lock at once, so the old copy's claim did not pass on to the new
  // one.
  EXPECT_EQ(ombrel_test::slurp(t / "relaunched"), "--flag|two words|\nfree\n");
  // Nothing asked: nothing runs.
  EXPECT_FALSE(update::requested_relaunch());
}
