// Floating-point numbers as text.
#pragma once

#include <string>

namespace ombrel_config_common {

// The shortest text that reads back as the same double, as the JSON writer
// and the failure messages show it: "1.0", "0.001", "1e20", "1.5e-7", "-0.0";
// NaN, inf and -inf for the values JSON cannot hold.
std::string format_float(double value);

}  // namespace ombrel_config_common
