// The one-line debug forms of the plugin link's lines, for log lines:
//   Hello(Hello { kind: Claude, session_id: "s", name: None,
//                 credential: Some(Credential(…)), cwd: "/w", version: "1", caps: [] })
// Secrets never reach a log: a credential prints as Credential(…) and a
// listening token as Token(…).
#pragma once

#include "connector/line.hpp"
#include "common/debug_form.hpp"

namespace ombrel_config_common::debug {

namespace wire = ombrel_connector::wire;

// A full specialization has to be declared before the first use that would instantiate the primary
// template, so code that prints one of these records includes this header beforehand. Only the
// declarations stand here; a record added to the link needs its own.
template <>
struct Debug<wire::HelloKind> {
  static void write(std::string& out, wire::HelloKind k);
};
template <>
struct Debug<wire::Identity> {
  static void write(std::string& out, wire::Identity i);
};
template <>
struct Debug<wire::Credential> {
  static void write(std::string& out, const wire::Credential& c);
};
template <>
struct Debug<wire::RateLimit> {
  static void write(std::string& out, const wire::RateLimit& r);
};
template <>
struct Debug<wire::State> {
  static void write(std::string& out, const wire::State& s);
};
// A hello can carry a credential, which to_line writes in clear. A log line therefore takes this
// form and not the JSON text.
template <>
struct Debug<wire::Hello> {
  static void write(std::string& out, const wire::Hello& h);
};
template <>
struct Debug<wire::Welcome> {
  static void write(std::string& out, const wire::Welcome& w);
};
template <>
struct Debug<wire::End> {
  static void write(std::string& out, const wire::End& e);
};
template <>
struct Debug<wire::Settings> {
  static void write(std::string& out, const wire::Settings& s);
};
// The same rule holds for a listen line: its JSON text contains the token itself, so that text
// does not belong in a log.
template <>
struct Debug<wire::Listen> {
  static void write(std::string& out, const wire::Listen& l);
};
template <>
struct Debug<wire::MailFrom> {
  static void write(std::string& out, const wire::MailFrom& f);
};
template <>
struct Debug<wire::Mail> {
  static void write(std::string& out, const wire::Mail& m);
};
// One record serves three ops, mailTaken, mailBrief and mailWithdraw, so the type alone does not
// tell which line it came from.
template <>
struct Debug<wire::MailId> {
  static void write(std::string& out, const wire::MailId& m);
};
template <>
struct Debug<wire::MailDone> {
  static void write(std::string& out, const wire::MailDone& m);
};
template <>
struct Debug<wire::MailWithdrawn> {
  static void write(std::string& out, const wire::MailWithdrawn& m);
};
template <>
struct Debug<wire::Call> {
  static void write(std::string& out, const wire::Call& c);
};
template <>
struct Debug<wire::Answer> {
  static void write(std::string& out, const wire::Answer& a);
};
// The op is known from the variant's index, which this form has at hand and the forms of the
// single records do not.
template <>
struct Debug<wire::Line> {
  static void write(std::string& out, const wire::Line& line);
};

}  // namespace ombrel_config_common::debug
