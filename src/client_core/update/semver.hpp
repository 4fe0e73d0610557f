// Semantic versions (major.minor.patch, optional pre-release and build
// parts) and their order: precedence as Semantic Versioning 2.0.0 defines
// it, and between versions of equal precedence their build metadata,
// identifier by identifier, so that no two different texts compare equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_client_core::update::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Strict: no leading zeros in numbers (build identifiers aside), no empty
// identifiers, nothing around the text.
std::optional<Version> parse(std::string_view text);

// Negative, zero or positive.
int compare(const Version& a, const Version& b);

}  // namespace ombrel_client_core::update::semver
