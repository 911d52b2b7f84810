/*
 * Builds the command values the loop recognises by their concrete type; Batch first drops empty
 * commands and is itself empty when none remain.
 */
#include "ui/term/commands.h"

namespace skarnolith::ui::term {

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  return detail::BatchCmd{std::move(cmds)};
}

Cmd Tick(std::chrono::milliseconds d, std::function<Msg(std::chrono::system_clock::time_point)> f) {
  return detail::TickCmd{d, std::move(f)};
}

Cmd Quit() { return detail::QuitCmd{}; }

Cmd Suspend() { return detail::SuspendCmd{}; }

}  // namespace skarnolith::ui::term
