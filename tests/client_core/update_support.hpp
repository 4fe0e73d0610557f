// Helpers of the update tests: an application handle that records the
// events it is asked to emit (every thread counts as the main one), and the
// update state built on a temporary state root with a fixed clock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_core/app_handle.hpp"
#include "client_core/update/state.hpp"

namespace ombrel_test {

// Emits may come from worker threads while the test reads, so m_ guards events_, and the readers
// hand out copies that stay valid after the lock is released.
class EventApp : public ombrel_client_core::InlineApp {
 public:
  // Not guarded by m_: set it while no other thread can emit.
  bool fail_emits = false;

  EventApp() : InlineApp(true) {}
  bool emit(std::string_view event, std::string_view payload) override {
    if (fail_emits) return false;
    std::lock_guard lock(m_);
    // The ordered type keeps the keys in the order they were sent, which lets tests compare dumped
    // text exactly. A payload that is not JSON throws out of emit.
    events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload)});
    cv_.notify_all();
    return true;
  }

  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // The statuses emitted so far, as compact JSON.
  std::vector<std::string> statuses() {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    // Every recorded payload must have a "status" key, since the const lookup does not add a
    // missing one.
    for (const auto& e : events_) out.push_back(e.payload["status"].dump());
    return out;
  }
  // Waits until an emitted status has this kind; false after 30 s.
  bool wait_kind(std::string_view kind, std::size_t from = 0) {
    // The wait gives up the mutex while it sleeps, so emit can record and notify. The events are
    // checked before the first sleep, so a status that is already there returns at once. To wait
    // for a new one, pass an earlier count() as `from`.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].payload["status"]["kind"] == kind) return true;
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace ombrel_test

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "common/base64.hpp"
#include "common/temp_env.hpp"

namespace ombrel_test {

// Runs a shell command; its standard output, and its status in `status`.
inline std::string shell(const std::string& command, int* status = nullptr) {
  // If popen fails, `status` is left untouched.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Single quotes protect spaces and dollar signs from the shell; the path must not contain a single
// quote.
inline std::string quoted_path(const std::filesystem::path& p) { return "'" + p.native() + "'"; }

// An Ed25519 key made here, written and used in minisign's formats.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // key_ has to be null beforehand so that OpenSSL allocates the key; the destructor frees it.
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, pk_.data(), &len);
    // The random id goes into both the public key and the signatures, which is how a verifier
    // matches one to the other.
    FILE* r = std::fopen("/dev/urandom", "rb");
    if (std::fread(id_.data(), 1, id_.size(), r) != id_.size()) std::abort();
    std::fclose(r);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  // A copy would hold the same key_ pointer and free it a second time.
  TestKey(const TestKey&) = delete;

  std::string public_file() const {
    // The encoded block is 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return "untrusted comment: minisign public key test\n" + ombrel_config_common::base64_encode(raw) + "\n";
  }
  // Encodes the whole two-line file, so the key inside it is base64 twice over.
  std::string embedded() const { return ombrel_config_common::base64_encode(public_file()); }

  // The `.minisig` text for `data`, pre-hashed ("ED") or legacy ("Ed").
  std::string sign(std::string_view data, std::string_view trusted = "ombrel-ardu test", bool legacy = false) const {
    std::string message(data);
    if (!legacy) {
      // The pre-hashed form signs the 64-byte BLAKE2b digest instead of the data itself.
      EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
      std::array<unsigned char, 64> digest{};
      unsigned n = 0;
      EVP_Digest(data.data(), data.size(), digest.data(), &n, md, nullptr);
      EVP_MD_free(md);
      message.assign(reinterpret_cast<const char*>(digest.data()), 64);
    }
    const auto sig = raw_sign(message);
    std::string sig_line = legacy ? "Ed" : "ED";
    sig_line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    sig_line += sig;
    // The second signature covers the first one's 64 raw bytes followed by the trusted comment,
    // without algorithm or key id. Changing the comment alone therefore breaks verification.
    const auto global = raw_sign(sig + std::string(trusted));
    return "untrusted comment: signature from the tests\n" + ombrel_config_common::base64_encode(sig_line) +
           "\ntrusted comment: " + std::string(trusted) + "\n" + ombrel_config_common::base64_encode(global) + "\n";
  }

 private:
  std::string raw_sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null, and OpenSSL offers it only
    // through the one-shot EVP_DigestSign.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string out(64, '\0');
    std::size_t len = 64;
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }
  EVP_PKEY* key_ = nullptr;
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 8> id_{};
};

// The loopback server of update_server.py, serving `dir`; stopped with the object.
class FeedServer {
 public:
  FeedServer(const std::filesystem::path& dir, const std::filesystem::path& log,
             std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt)
      : log_(log) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tests/client_core/update_server.py";
    std::vector<std::string> args{"python3", script, "--dir", dir.native(), "--log", log.native()};
    if (tls) {
      args.insert(args.end(), {"--cert", tls->first.native(), "--key", tls->second.native()});
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, through which it reports its port.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that dies early gives end of file
    // instead of a read that blocks forever. An empty line then leaves the port at 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~FeedServer() {
    // The check matters because kill with -1 would signal every process the user may signal.
    // Waiting reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    // The log is read afresh on each call, one entry per line; a log that does not exist yet gives
    // an empty list.
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ombrel_test
