// The screen's handlers for what the tokenizer finds: printable text, C0
// controls, ESC, CSI and OSC sequences. Unknown and unsupported sequences
// change nothing; DCS strings are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "termscreen/parser.hpp"
#include "termscreen/screen.hpp"

namespace termscreen::perform {

using parser::Params;

// The value of the first group; `d` when there is none or it is 0.
std::uint16_t canonicalize_params_1(const Params& params, std::uint16_t d) noexcept;
// The values of the first two groups, each replaced by its default when
// missing or 0.
std::pair<std::uint16_t, std::uint16_t> canonicalize_params_2(const Params& params,
                                                              std::uint16_t d1,
                                                              std::uint16_t d2) noexcept;
// Top (at least 1) and bottom (`rows` when missing or 0), one-based.
std::pair<std::uint16_t, std::uint16_t> canonicalize_params_decstbm(const Params& params,
                                                                    std::uint16_t rows) noexcept;

class Perform final : public parser::Handler {
 public:
  explicit Perform(screen::Screen& s) noexcept : screen_(s) {}

  void print(char32_t c) noexcept override;
  void print_ascii(std::string_view run) noexcept override;
  void execute(std::uint8_t byte) noexcept override;
  void esc_dispatch(std::span<const std::uint8_t> intermediates,
                    std::uint8_t final) noexcept override;
  void csi_dispatch(const Params& params, std::span<const std::uint8_t> intermediates,
                    bool overflow, std::uint8_t final) noexcept override;
  void osc_dispatch(std::span<const std::string_view> fields, bool truncated) noexcept override;

 private:
  void sgr(const Params& params) noexcept;
  void set_private_modes(const Params& params, bool set) noexcept;

  screen::Screen& screen_;
};

}  // namespace termscreen::perform
