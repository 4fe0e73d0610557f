// Where the session task hands each output chunk to the terminal graphics
// step, and forgets a session's kept pictures. Until the graphics step is
// wired in, chunks pass unchanged and nothing is kept.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runner/pty/bridge.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::session::graphics {

struct SessionGraphics {
  SessionGraphics(SessionId id, bool pictures) : session(id), pictures(pictures) {}
  SessionId session;
  bool pictures;
};

// The bytes to show: the chunk with the graphics commands it answered
// itself taken out.
inline boost::asio::awaitable<std::string> step_graphics(SessionGraphics&, std::string_view chunk,
                                                         pty::ControlSender&) {
  co_return std::string(chunk);
}

inline void forget_pictures(const SessionId&) {}

}  // namespace ombrel_runner::session::graphics
