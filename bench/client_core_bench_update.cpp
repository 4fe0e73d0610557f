// The self-update's costs, each beside its reference in the same run:
//   BM_BuildState         the update state (one statvfs for the install site)
//   BM_StatvfsAndDump     a bare statvfs plus the dump of the same object
//   BM_ProgressChunk      counting one chunk (between publications)
//   BM_VerifyPackage      minisign check of a 100 MiB package, ours
//   BM_MinisignVerify     the same with `minisign -Vm` (when installed)
//   BM_UnpackPackage      unpacking a 50 MiB .tar.gz, ours (libarchive)
//   BM_TarExtract         the same with `tar -xzf`
//   BM_Download           the 100 MiB package over loopback HTTP, ours
//   BM_CurlDownload       the same with `curl -o /dev/null`
// Packages and keys are made once in a temporary folder (tmpfs under /dev/shm
// when there is one).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "client_core/update/minisign.hpp"
#include "client_core/update/progress.hpp"
#include "client_core/update/state.hpp"
#include "client_core/update/feed.hpp"
#include "client_core/update/unpack.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace update = ombrel_client_core::update;

namespace {

// Gives BM_ProgressChunk an app to hand to Progress. Nothing is overridden, so events are handled
// by InlineApp itself.
class NullApp : public ombrel_client_core::InlineApp {
 public:
  NullApp() : InlineApp(true) {}
};

// The bench folder and its files, shared by the benchmarks below. The two flags tell what could be
// made: `ready` stays false when the folder or the .tar.gz failed, `have_minisign` when the tool
// is not on the PATH. Benchmarks that need a package or the keys check the matching flag first and
// skip.
struct Place {
  fs::path dir;
  bool ready = false;
  bool have_minisign = false;
  Place() {
    std::string pattern = (fs::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/ombrel-bench-XXXXXX";
    // mkdtemp writes the final name over the X's in `pattern`, hence the mutable data(). On
    // failure the constructor stops here with `dir` empty and both flags false.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    // A fixed seed, so the packages hold the same bytes in every run and timings can be compared.
    std::mt19937_64 rng(7);
    {
      // The enclosing braces close the stream before minisign signs the file below; with bytes
      // still in the buffer the signature would cover a shorter file.
      std::ofstream big(dir / "pkg100", std::ios::binary);
      std::string block(1 << 20, '\0');
      // 100 blocks of 1 MiB make 104,857,600 bytes, the same number as the 100 << 20 given to
      // SetBytesProcessed further down.
      for (int i = 0; i < 100; ++i) {
        for (auto& c : block) c = static_cast<char>(rng());
        big << block;
      }
    }
    // A 50 MiB package: half random (does not compress), half text.
    fs::create_directories(dir / "tree/bin");
    std::ofstream(dir / "tree/.ombrel-install");
    {
      std::ofstream exe(dir / "tree/bin/ombrel-ardu");
      exe << "#!/bin/sh\n";
    }
    // An octal literal: all may read and run the script, only the owner may write it. tar records
    // this mode in the package.
    fs::permissions(dir / "tree/bin/ombrel-ardu", fs::perms(0755));
    for (int f = 0; f < 50; ++f) {
      std::ofstream out(dir / "tree" / fmt::format("f{}", f), std::ios::binary);
      std::string block(1 << 20, '\0');
      // Odd files are random, even ones repeat a nine-byte line, 25 MiB of each. The index i % 9
      // runs from 0 to 8, so it reaches the newline but not the literal's closing NUL.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = f % 2 ? static_cast<char>(rng()) : "abcdefgh\n"[i % 9];
      out << block;
    }
    const std::string q = "'" + dir.native() + "'";
    have_minisign = std::system("command -v minisign >/dev/null") == 0;
    if (have_minisign) {
      // -W makes a key without a password, so neither command stops to ask for one. Signing leaves
      // pkg100.minisig beside the package, where BM_VerifyPackage reads it.
      std::system(("cd " + q + " && minisign -G -W -p k.pub -s k.key >/dev/null && minisign -S -s k.key -m pkg100 >/dev/null")
                      .c_str());
    }
    // With -C and "." the entries are relative to the tree, so unpacking puts bin/ and the f files
    // straight into the destination.
    ready = std::system(("tar -czf " + q + "/pkg50.tar.gz -C " + q + "/tree .").c_str()) == 0;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Place() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and kept until exit. That call writes over 150 MiB and runs tar, so
// benchmarks make it before their loop starts.
Place& place() {
  static Place p;
  return p;
}

// Makes the update code take the script in the bench tree as the running program, instead of this
// benchmark's own binary. The path is looked up when the function is called, not when the config
// is made.
update::Config config() {
  update::Config c;
  c.build = "bench";
  c.executable = [] { return std::optional<fs::path>(place().dir / "tree/bin/ombrel-ardu"); };
  return c;
}

void BM_BuildState(benchmark::State& state) {
  place();  // the files are made before the timing starts
  update::Updates u(true, false, config(), {});
  for (auto _ : state) {
    // The state is built under its own lock, and taking that lock is part of the time measured
    // here.
    std::lock_guard lock(u.lock);
    benchmark::DoNotOptimize(update::build_state(u).dump());
  }
}
BENCHMARK(BM_BuildState);

// The object is built once, outside the timing, so the loop pays only for the system call and the
// dump. What BM_BuildState costs beyond this is the lock and putting the object together.
void BM_StatvfsAndDump(benchmark::State& state) {
  update::Updates u(true, false, config(), {});
  nlohmann::ordered_json same;
  {
    std::lock_guard lock(u.lock);
    same = update::build_state(u);
  }
  const auto site = place().dir / "tree";
  for (auto _ : state) {
    struct statvfs vfs {};
    benchmark::DoNotOptimize(::statvfs(site.c_str(), &vfs));
    benchmark::DoNotOptimize(same.dump());
  }
}
BENCHMARK(BM_StatvfsAndDump);

void BM_ProgressChunk(benchmark::State& state) {
  update::Updates u(true, false, config(), {});
  update::Progress p(std::make_shared<NullApp>(), &u, "1.4.0");
  p.chunk(1, std::nullopt);  // the first one publishes; the rest fall inside 150 ms
  for (auto _ : state) p.chunk(65536, std::nullopt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressChunk);

void BM_VerifyPackage(benchmark::State& state) {
  // Our check does not run the tool, but the key and signature it is tested with were made by it.
  if (!place().have_minisign) return state.SkipWithError("minisign is not installed");
  // The temporary stream lives until the end of the full expression, long enough for the iterators
  // to read the whole key file.
  const auto key = update::minisign::parse_public_key(std::string(std::istreambuf_iterator<char>(
      *std::make_unique<std::ifstream>(place().dir / "k.pub")), {}));
  std::ifstream sig_in(place().dir / "pkg100.minisig");
  const std::string sig((std::istreambuf_iterator<char>(sig_in)), {});
  for (auto _ : state) {
    if (!update::minisign::verify_file(*key, sig, place().dir / "pkg100")) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(state.iterations() * (100 << 20));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignVerify(benchmark::State& state) {
  if (!place().have_minisign) return state.SkipWithError("minisign is not installed");
  // std::system starts a shell for each run, so the time includes the shell, the start of minisign
  // and its reading of the key; our side has key and signature loaded before the loop.
  const std::string cmd = "cd '" + place().dir.native() + "' && minisign -Vm pkg100 -p k.pub -q";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(state.iterations() * (100 << 20));
}
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnpackPackage(benchmark::State& state) {
  if (!place().ready) return state.SkipWithError("no package");
  const auto dest = place().dir / "out.new-1";
  for (auto _ : state) {
    if (!update::unpack(place().dir / "pkg50.tar.gz", dest)) state.SkipWithError("did not unpack");
    // Removing the tree is not timed, and it leaves no destination behind, so each pass unpacks
    // into a fresh folder.
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnpackPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarExtract(benchmark::State& state) {
  if (!place().ready) return state.SkipWithError("no package");
  const auto dest = place().dir / "tar-out";
  const std::string cmd = "tar -xzf '" + (place().dir / "pkg50.tar.gz").native() + "' -C '" + dest.native() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    // tar's -C needs an existing folder, so it is made first, with the clock stopped.
    fs::create_directories(dest);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime();


// Python's HTTP server on a free loopback port, serving the bench folder;
// with `tls`, wrapped in TLS with a certificate for localhost signed by a
// test CA (`ca.pem` in the bench folder).
constexpr const char* kTlsServer =
    "import functools, http.server, ssl, sys\n"
    "d, port, cert, key = sys.argv[1:]\n"
    "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=d)\n"
    "h.log_message = lambda *a: None\n"
    "s = http.server.ThreadingHTTPServer(('127.0.0.1', int(port)), h)\n"
    "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
    "c.load_cert_chain(cert, key)\n"
    "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
    "s.serve_forever()\n";

// Owns one Python child process. A pid of -1 means none was started, and the destructor then has
// nothing to stop.
struct HttpServer {
  pid_t pid = -1;
  int port = 0;
  bool tls = false;
  explicit HttpServer(bool tls_ = false) : tls(tls_) {
    const fs::path& dir = place().dir;
    if (tls) {
      // Makes a test CA and a host certificate signed by it. The subjectAltName is what clients
      // compare with the host name in the URL, so it has to say localhost. If any step fails no
      // server is started.
      const std::string make =
          "cd '" + dir.string() +
          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca"
          " 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout host.key -out host.csr -subj /CN=localhost"
          " 2>/dev/null && printf 'subjectAltName=DNS:localhost\\n' > host.ext && openssl x509 -req -in host.csr"
          " -CA ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 2 -extfile host.ext 2>/dev/null";
      if (std::system(make.c_str()) != 0) return;
    }
    // `a` is zeroed, so bind asks for port 0 and the kernel picks a free one. getsockname reads
    // that number back, and the socket is closed so that Python can bind the port itself.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
    // In the child a successful exec does not return, so the plain server is reached only without
    // `tls`, and exit code 127 only when python3 could not be run.
    pid = ::fork();
    if (pid == 0) {
      const std::string p = std::to_string(port);
      if (tls) {
        ::execlp("python3", "python3", "-c", kTlsServer, dir.c_str(), p.c_str(), (dir / "host.pem").c_str(),
                 (dir / "host.key").c_str(), static_cast<char*>(nullptr));
      }
      ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(),
               p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until it accepts.
    for (int i = 0; i < 200; ++i) {
      // A new socket for each try, as one whose connect failed should not be used again. 200 tries
      // 50 ms apart give the server about 10 s to come up.
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(c);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HttpServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // HTTPS goes by name because the certificate is made out to localhost, not to 127.0.0.1.
  std::string url() const {
    return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/pkg100";
  }
};

// Over HTTP (0) or HTTPS (1).
HttpServer& server(bool tls) {
  // Both servers start on the first call, whichever is asked for. Their constructors use place(),
  // so it is finished before them and destroyed after them: the children are stopped before their
  // folder goes.
  static HttpServer plain(false);
  static HttpServer secure = [] {
    // Our client trusts the test CA through OpenSSL's default paths.
    ::setenv("SSL_CERT_FILE", (place().dir / "ca.pem").c_str(), 1);
    // Returned without a copy or move, so no temporary's destructor runs and kills the child just
    // started.
    return HttpServer(true);
  }();
  return tls ? secure : plain;
}

void BM_Download(benchmark::State& state) {
  place();
  update::Updater u;
  update::Release r;
  // Fetched before the loop, so making certificates and waiting for the servers is not timed.
  r.url = server(state.range(0) != 0).url();
  const auto out = place().dir / "dl";
  for (auto _ : state) {
    fs::remove(out);
    if (!update::download(u, r, out, [](std::uint64_t, std::optional<std::uint64_t>) {})) state.SkipWithError("failed");
  }
  fs::remove(out);
  state.SetBytesProcessed(state.iterations() * (100 << 20));
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
  place();
  const bool tls = state.range(0) != 0;
  // curl is given the test CA directly, and only for HTTPS.
  const std::string cmd = "curl -s -o /dev/null " + (tls ? "--cacert '" + (place().dir / "ca.pem").string() + "' " : std::string()) +
                          server(tls).url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * (100 << 20));
}
BENCHMARK(BM_CurlDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
