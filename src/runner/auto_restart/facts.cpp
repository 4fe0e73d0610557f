#include "runner/auto_restart/facts.hpp"

namespace ombrel_runner::auto_restart {

RestartFacts restart_inputs(const session::SessionHandle& handle, const CallerFacts& caller, const Watched& watched,
                            RecordRead claude_record, NoteRead note) {
  RestartFacts f;
  f.updater_on = caller.updater_on;
  f.older_plugins = handle.older_plugins;
  f.ended = handle.cells->ended.load();
  f.conversation = handle.conversation;
  f.tried = watched.tried;
  f.restart_put_off = caller.restart_put_off;
  {
    // The waiting state and the waiting time are read together, so a
    // state change cannot fall between them.
    const auto activity = handle.cells->activity.borrow();
    f.waiting = *activity == session::Activity::Waiting;
    f.waited = handle.waited();
    f.no_input = handle.no_input();
    f.proc_stamp = caller.proc_stamp;
    f.claude_record = std::move(claude_record);
    f.note = std::move(note);
    f.first_note_n = watched.first_note_n;
  }
  return f;
}

}  // namespace ombrel_runner::auto_restart
