/*
 * Parses minisign key and signature texts into fixed-size arrays and checks a package file against
 * them with OpenSSL. verify_file leads: it parses the signature, compares algorithm and key id,
 * hashes the file, then runs two Ed25519 checks, one over the digest and one over the signature
 * with its trusted comment. The cheap comparisons come first, so a package signed with another key
 * is refused without being read. Failures come back as text, and no state is kept between calls.
 */
#include "client_core/update/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/base64.hpp"

namespace ombrel_client_core::update::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Returns views into `text`, which must outlive them. A final line break adds no empty line, while
// blank lines in between are kept, so that the parsers can go by position: "a\r\nb\n" gives "a"
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view b64) {
  auto bytes = ombrel_config_common::base64_decode_strict(b64);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// These deleters let each early return below release its OpenSSL handles.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// `sig` must point to 64 bytes; the length is fixed in the call and not checked here.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* msg, std::size_t len, const std::uint8_t* sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL also offers only the
  // one-shot EVP_DigestVerify for it, not the update calls.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as a
  // negative value, which would count as true.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b_file(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1)
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot read the package: {}", std::strerror(errno)));
  // One buffer of 1 MiB (1 << 20 bytes) serves every read, so memory use does not grow with the
  // package.
  std::vector<std::uint8_t> buf(1 << 20);
  while (true) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot read the package: {}", std::strerror(e)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<std::uint8_t, 64> out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 64)
    return std::unexpected(std::string("BLAKE2b-512 failed"));
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the update key is not a minisign public key"));
  const auto raw = decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The key is marked "Ed" although
  // verify_file accepts only signatures marked "ED". The exact size also makes the copies below
  // fill their arrays without running over.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the update key is not a minisign public key"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

// There are two layers of base64: the outer one yields the key file's text, whose second line is
// base64 again. The result holds copies, so the decoded text may go when this returns.
std::expected<PublicKey, std::string> parse_embedded_key(std::string_view base64_text) {
  const auto text = decode(base64_text);
  if (!text) return std::unexpected(std::string("the update key is not a minisign public key"));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  if (text.size() > kMaxSignatureText)
    return std::unexpected(std::string("the package's signature is longer than 64 KiB"));
  const auto lines = lines_of(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature; further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the package's signature is not a minisign signature"));
  const auto sig = decode(lines[1]);
  const auto global = decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the bare
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the package's signature is not a minisign signature"));
  Signature s;
  std::copy(sig->begin(), sig->begin() + 2, s.algorithm.begin());
  std::copy(sig->begin() + 2, sig->begin() + 10, s.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), s.signature.begin());
  // Stored without its prefix, because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Walks backwards since the id is stored least significant byte first: bytes 01 02 03 04 05 06
  // 07 AB print as AB07060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                             const std::filesystem::path& path) {
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  if (sig->algorithm[0] == 'E' && sig->algorithm[1] == 'd')
    return std::unexpected(std::string("the package has a legacy signature, which is not accepted"));
  if (sig->algorithm[0] != 'E' || sig->algorithm[1] != 'D')
    return std::unexpected(std::string("the package's signature uses an unknown algorithm"));
  // An equal id proves nothing by itself, the checks below do that; a different one gives a
  // message naming both keys instead of a bare mismatch.
  if (sig->key_id != key.key_id)
    return std::unexpected(fmt::format("the package is signed with another key ({}, expected {})",
                                       key_id_text(sig->key_id), key_id_text(key.key_id)));
  const auto digest = blake2b_file(path);
  if (!digest) return std::unexpected(digest.error());
  if (!ed25519_verify(key, digest->data(), digest->size(), sig->signature.data()))
    return std::unexpected(std::string("the package's signature does not match its contents"));
  // The message is the 64 signature bytes followed by the comment, so a 20-byte comment makes 84
  // bytes. This ties the comment to this signature: one taken from another release fails here.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(key, global.data(), global.size(), sig->global_signature.data()))
    return std::unexpected(std::string("the signature's trusted comment does not match its global signature"));
  return {};
}

}  // namespace ombrel_client_core::update::minisign
