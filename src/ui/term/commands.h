// The callables behind Batch, Tick, Quit and Suspend, which the loop recognises and handles without a thread
// (package-internal).
#pragma once

#include <thread>

#include "ui/term/program.h"

namespace skarnolith::ui::term::detail {

struct BatchCmd {
  std::vector<Cmd> cmds;
  // Called directly (outside a Program): runs each in turn and gives the last result.
  Msg operator()() const {
    Msg last;
    for (const auto& c : cmds) {
      if (c) {
        Msg m = c();
        if (m.has_value()) last = std::move(m);
      }
    }
    return last;
  }
};

struct TickCmd {
  std::chrono::milliseconds delay;
  std::function<Msg(std::chrono::system_clock::time_point)> fn;
  Msg operator()() const {
    std::this_thread::sleep_for(delay);
    return fn ? fn(std::chrono::system_clock::now()) : Msg{};
  }
};

struct QuitCmd {
  Msg operator()() const { return QuitMsg{}; }
};

struct SuspendCmd {
  Msg operator()() const { return SuspendMsg{}; }
};

}  // namespace skarnolith::ui::term::detail
