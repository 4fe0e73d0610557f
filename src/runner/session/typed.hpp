// Whether input from a view holds anything the user typed, as opposed to
// replies the view's terminal makes on its own (cursor and device reports,
// mode reports, focus changes, mouse motion, control strings).
#pragma once

#include <string_view>

namespace ombrel_runner::typed {

bool by_the_user(std::string_view input);

}  // namespace ombrel_runner::typed
