// What the bus asks of the plugin links of sessions: who holds a session's
// mail link, whether it takes whole messages into a running turn, and the
// two lines the bus writes to it. The endpoint's link registry implements
// it; tests use a table over socket pairs.
//
// Every call is quick: a write only queues the line on the connection's
// writer and never waits on the socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "connector/line.hpp"
#include "proto/pieces.hpp"

namespace ombrel_runner::bus {

class MailLinks {
 public:
  virtual ~MailLinks() = default;
  // The owner key ("<agent pid>:<its start, epoch µs, or ->") of the process
  // holding the session's mail link; none without a link whose mail is open.
  virtual std::optional<std::string> mail_owner(const ombrel_proto::SessionId& session) const = 0;
  // The session's link takes whole messages into a running turn.
  virtual bool takes_whole(const ombrel_proto::SessionId& session) const = 0;
  // Queues a "mail" line; false when the session has no connection, its
  // mail is not open, or the writer is gone.
  virtual bool send_mail(const ombrel_proto::SessionId& session, const ombrel_connector::wire::Mail& mail) = 0;
  // Writes "mailWithdraw" {id}; false when it could not be queued.
  virtual bool withdraw(const ombrel_proto::SessionId& session, std::string_view id) = 0;
  // Forgets what the links keep for sessions that are no longer in the
  // runner's table (`running` holds those that are); the bus tells it on
  // every reading of the sessions.
  virtual void sessions_ended(const std::unordered_set<ombrel_proto::SessionId>& running) { (void)running; }
};

}  // namespace ombrel_runner::bus
