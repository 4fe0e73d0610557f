// Test helpers of the transport package: the seam into the Noise types
// (a fixed ephemeral key, set counters, a codec pair with known keys), hex
// literals, the shared vector files, and the Python reference
// (tools/noise_vectors.py over python3-dissononce and python3-cryptography)
// run as a real process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "transport/noise/codec_state.hpp"
#include "transport/noise/handshaker.hpp"
#include "skip_or_fail.hpp"

extern char** environ;

namespace ombrel_transport::noise {

struct TestSeam {
  static bool fix_ephemeral(Handshaker& h, std::span<const std::uint8_t> priv) {
    return h.fix_ephemeral(priv);
  }
  static void set_counters(NoiseCodec& c, std::uint64_t send, std::uint64_t recv) {
    c.state_->send_n = send;
    c.state_->recv_n = recv;
  }
  // Two codecs facing each other: what one seals, the other opens.
  static std::pair<NoiseCodec, NoiseCodec> facing_pair() {
    detail::Key32 a{}, b{};
    ombrel_config_common::random_fill(a);
    ombrel_config_common::random_fill(b);
    auto make = [](const detail::Key32& send, const detail::Key32& recv) {
      auto st = std::make_unique<NoiseCodec::State>();
      st->send = detail::Aead::make(send, detail::Aead::Direction::seal);
      st->recv = detail::Aead::make(recv, detail::Aead::Direction::open);
      return NoiseCodec(std::move(st));
    };
    return {make(a, b), make(b, a)};
  }
};

}  // namespace ombrel_transport::noise

namespace transport_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view s) {
  auto b = ombrel_config_common::hex_decode(s);
  if (!b) ADD_FAILURE() << "bad hex in the test: " << s;
  return b.value_or(Bytes{});
}
inline std::string hex(std::span<const std::uint8_t> b) { return ombrel_config_common::hex_encode(b); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline nlohmann::json read_data_json(const std::string& name) {
  std::ifstream f(std::string(OMBREL_SOURCE_DIR) + "/tests/transport/data/" + name);
  return nlohmann::json::parse(f);
}

inline std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}
inline std::string script() { return std::string(OMBREL_SOURCE_DIR) + "/tools/noise_vectors.py"; }

// True when python3 with dissononce and cryptography can run.
inline bool python_reference_ready() {
  static const bool ready = [] {
    const std::string cmd =
        python() + " -c 'import dissononce, cryptography.hazmat.primitives.kdf.hkdf' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  return ready;
}

// Skips a test without the reference, except in CI, where a missing
// reference is a broken set-up and fails the test.
#define REQUIRE_PYTHON_REFERENCE()                                    \
  OMBREL_REQUIRE_REFERENCE(::transport_test::python_reference_ready(), \
                           "python3-dissononce or python3-cryptography is missing (scripts/setup)")

// The script's standard output for `args`, or none when it failed.
inline std::optional<std::string> run_script(const std::vector<std::string>& args) {
  std::string cmd = python() + " '" + script() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The Python initiator on one end of a socket pair; the test keeps the
// other. Messages travel with a 2-byte big-endian length in front.
class PythonInitiator {
 public:
  explicit PythonInitiator(std::vector<std::string> args) {
    int sv[2];
    int out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "socketpair: " << errno;
      return;
    }
    // A safety net only: a broken peer fails the test instead of hanging it.
    timeval tv{60, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s = {python(), script(), "initiator", "--fd", "3"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string py = python();
    const int rc = py.front() == '/' ? posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv.data(), environ)
                                     : posix_spawnp(&pid_, py.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    ::close(out[1]);
    fd_ = sv[0];
    out_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      pid_ = -1;
    }
  }
  ~PythonInitiator() {
    close_socket();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonInitiator(const PythonInitiator&) = delete;
  PythonInitiator& operator=(const PythonInitiator&) = delete;

  std::optional<Bytes> recv() {
    std::uint8_t len[2];
    if (!read_exact(len, 2)) return std::nullopt;
    Bytes msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!read_exact(msg.data(), msg.size())) return std::nullopt;
    return msg;
  }
  bool send(std::span<const std::uint8_t> msg) {
    Bytes data{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    data.insert(data.end(), msg.begin(), msg.end());
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes our end, waits for the process, and gives its output and whether
  // it exited with 0.
  std::pair<std::string, bool> finish() {
    close_socket();
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {text, WIFEXITED(status) && WEXITSTATUS(status) == 0};
  }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  int out_ = -1;
};

}  // namespace transport_test
