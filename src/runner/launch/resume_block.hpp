// Who already runs a conversation that a resume, restore or restart would
// take up (ResumeBlock). The resume check builds it and words its refusals;
// this is the value and its debug form:
//   Owned
//   External { pid: 42, name: "claude" }
//   Running { pid: 42 }
//   Elsewhere { domain: "…", name: "…", record: "…", lingering: Some(Held) }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/debug_form.hpp"

namespace ombrel_runner::resume_guard {

// Why a registry entry of another environment still counts.
enum class Lingering : std::uint8_t { Held, Unknown };

struct ResumeBlock {
  enum class Kind : std::uint8_t { Owned, External, Running, Elsewhere };
  Kind kind = Kind::Owned;
  std::uint32_t pid = 0;               // External, Running
  std::string name;                    // External, Elsewhere
  std::string domain;                  // Elsewhere
  std::string record;                  // Elsewhere
  std::optional<Lingering> lingering;  // Elsewhere

  static ResumeBlock owned() { return {}; }
  static ResumeBlock external(std::uint32_t pid, std::string name) {
    return ResumeBlock{Kind::External, pid, std::move(name)};
  }
  static ResumeBlock running(std::uint32_t pid) { return ResumeBlock{Kind::Running, pid}; }
  static ResumeBlock elsewhere(std::string domain, std::string name, std::string record,
                               std::optional<Lingering> lingering) {
    return ResumeBlock{Kind::Elsewhere, 0, std::move(name), std::move(domain), std::move(record), lingering};
  }
  friend bool operator==(const ResumeBlock&, const ResumeBlock&) = default;
};

}  // namespace ombrel_runner::resume_guard

namespace ombrel_config_common::debug {
template <>
struct Debug<ombrel_runner::resume_guard::Lingering> {
  static void write(std::string& out, ombrel_runner::resume_guard::Lingering l) {
    out += l == ombrel_runner::resume_guard::Lingering::Held ? "Held" : "Unknown";
  }
};
template <>
struct Debug<ombrel_runner::resume_guard::ResumeBlock> {
  static void write(std::string& out, const ombrel_runner::resume_guard::ResumeBlock& b);
};
}  // namespace ombrel_config_common::debug
