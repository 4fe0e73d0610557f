// Reads a whole file into memory; the error is the operating system's.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace ombrel_config_common {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace ombrel_config_common
