// Why the automatic restart leaves a session alone (Hold): the first step of
// its ladder that holds, in this order. Stopping comes before the ladder
// whenever the runner stops. The verdict itself is the automatic restart's
// (decide); this is the value and its debug form: the variant's name, and
// NoRecord(Missing), NoWord(TooLong), Taken(["reason", …]) for the three
// that carry something.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_form.hpp"

namespace ombrel_runner::auto_restart {

// Why Claude Code's record of the followed process cannot be used.
enum class RecordTrouble : std::uint8_t { Unread, Missing, Unreadable };
inline constexpr std::array<std::string_view, 3> kRecordTroubleNames = {"Unread", "Missing", "Unreadable"};

// Why the updater plugin's note for the session gives no word.
enum class NoteTrouble : std::uint8_t { Unread, Missing, NotAFile, TooLong, Unreadable, Version, Future };
inline constexpr std::array<std::string_view, 7> kNoteTroubleNames = {"Unread",     "Missing", "NotAFile", "TooLong",
                                                                      "Unreadable", "Version", "Future"};

struct Hold {
  enum class Kind : std::uint8_t {
    Off,                  // the updater plugin is switched off
    NotOutdated,          // its plugins are not outdated
    Ended,                // the session has ended
    NoConversation,       // no conversation id
    Tried,                // a restart by itself was tried already
    PutOff,               // its restart was put off
    NotWaiting,           // not waiting for input, or no waiting time known
    WaitedShort,          // waited less than 300 s
    InputLately,          // input less than 300 s ago
    NotFollowed,          // no Claude Code process followed
    NoRecord,             // + record_trouble
    AnotherProcess,       // the record's process start differs
    AnotherConversation,  // the record names another conversation
    NotIdle,              // the record does not say idle
    RemoteControl,        // a remote-control bridge session
    NoWord,               // + note_trouble
    OldWord,              // the note is older than 150 s
    AnothersWord,         // the note names another conversation
    Unproven,             // no earlier note count, or not greater
    Taken,                // + reasons: the note says the session is not free
    Stopping,             // the runner is stopping
  };
  Kind kind = Kind::Off;
  RecordTrouble record_trouble = RecordTrouble::Unread;
  NoteTrouble note_trouble = NoteTrouble::Unread;
  std::vector<std::string> reasons;

  static Hold of(Kind k) { return Hold{k}; }
  static Hold no_record(RecordTrouble t) { return Hold{Kind::NoRecord, t}; }
  static Hold no_word(NoteTrouble t) { return Hold{Kind::NoWord, RecordTrouble::Unread, t}; }
  static Hold taken(std::vector<std::string> reasons) {
    return Hold{Kind::Taken, RecordTrouble::Unread, NoteTrouble::Unread, std::move(reasons)};
  }
  friend bool operator==(const Hold&, const Hold&) = default;
};
inline constexpr std::array<std::string_view, 21> kHoldNames = {
    "Off",         "NotOutdated", "Ended",          "NoConversation",
    "Tried",       "PutOff",      "NotWaiting",     "WaitedShort",
    "InputLately", "NotFollowed", "NoRecord",       "AnotherProcess",
    "AnotherConversation",        "NotIdle",        "RemoteControl",
    "NoWord",      "OldWord",     "AnothersWord",   "Unproven",
    "Taken",       "Stopping"};

}  // namespace ombrel_runner::auto_restart

namespace ombrel_config_common::debug {

template <>
struct Debug<ombrel_runner::auto_restart::RecordTrouble> {
  static void write(std::string& out, ombrel_runner::auto_restart::RecordTrouble t) {
    out += ombrel_runner::auto_restart::kRecordTroubleNames[static_cast<std::size_t>(t)];
  }
};
template <>
struct Debug<ombrel_runner::auto_restart::NoteTrouble> {
  static void write(std::string& out, ombrel_runner::auto_restart::NoteTrouble t) {
    out += ombrel_runner::auto_restart::kNoteTroubleNames[static_cast<std::size_t>(t)];
  }
};
template <>
struct Debug<ombrel_runner::auto_restart::Hold> {
  static void write(std::string& out, const ombrel_runner::auto_restart::Hold& h);
};

}  // namespace ombrel_config_common::debug
