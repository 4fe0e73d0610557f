// Where the session task hands each output chunk to the terminal graphics
// step, and forgets a session's kept pictures and picture sources.
#pragma once

#include "runner/graphics/kitty/step.hpp"

namespace ombrel_runner::session::graphics {

using kitty::forget_pictures;
using kitty::SessionGraphics;
using kitty::step_graphics;

}  // namespace ombrel_runner::session::graphics
