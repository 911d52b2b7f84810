// The callables behind Batch, Tick, Quit and Suspend, which the loop recognises and handles without a thread
// (package-internal).
#pragma once

#include <thread>

#include "ui/term/program.h"

namespace skarnolith::ui::term::detail {

struct BatchCmd {
  std::vector<Cmd> Cmds;
  // Called directly (outside a Program): runs each in turn and gives the last result.
  Msg operator()() const {
    Msg last;
    for (const auto& c : Cmds) {
      if (c) {
        Msg m = c();
        if (m.has_value()) last = std::move(m);
      }
    }
    return last;
  }
};

struct TickCmd {
  std::chrono::milliseconds Delay;
  std::function<Msg(std::chrono::system_clock::time_point)> Fn;
  Msg operator()() const {
    std::this_thread::sleep_for(Delay);
    return Fn ? Fn(std::chrono::system_clock::now()) : Msg{};
  }
};

struct QuitCmd {
  Msg operator()() const { return QuitMsg{}; }
};

struct SuspendCmd {
  Msg operator()() const { return SuspendMsg{}; }
};

}  // namespace skarnolith::ui::term::detail
