// The user's mailbox commands as the client connection reaches them: the
// removal of an offline mailbox, the cancel of a waiting message and the
// withdrawal of one a plugin holds (Bus methods in host.cpp), and the mail
// switch the sessions list shows.
//
// A session's mail is off when its own switch says so; a session whose own
// switch is unset follows the runner-wide default. Only agent sessions of
// the bus (a Codex session, or one marked as Claude Code) that still run can
// show mail off, and nothing shows it on a runner without a bus.
#pragma once

#include <optional>

#include "runner/session/handle.hpp"

namespace ombrel_runner::bus {

class Bus;

// The runner-wide mail default, read once for a whole session list.
struct MailSwitch {
  bool default_on = true;
  // Whether the session's mail is off; takes only the session's own lock.
  bool off(const session::SessionHandle& session) const;
};

// None without a bus; else the default of the bus's current settings.
std::optional<MailSwitch> mail_switch(const Bus* bus);

}  // namespace ombrel_runner::bus
