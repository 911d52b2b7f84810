// A small model-update-view loop for a full-screen terminal program.
//
// The loop owns the terminal: raw mode, bracketed paste, the alternate screen on request. Keys, pastes, window sizes
// and the results of commands arrive as messages at Model::Update, one at a time on the loop's thread; the frame
// from Model::View is drawn by rewriting only what changed. The terminal is put back on every way out.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "ui/term/text.h"

namespace skarnolith::ui::term {

using Msg = std::any;              // any message type; an empty std::any means "no message"
using Cmd = std::function<Msg()>;  // runs on a background thread; its result is delivered to Update; null: none

// A key. key names: "a", "A", "é", "space", "enter", "tab", "esc", "backspace", "delete", "insert", "up", "down",
// "left", "right", "home", "end", "pgup", "pgdown", "f1".."f12", "ctrl+a".."ctrl+z", "shift+tab", "shift+enter";
// modifiers come first in the order ctrl, alt, shift ("ctrl+alt+left", "alt+b"). text is what the key types
// (empty for keys that type nothing, including every key with ctrl or alt).
struct KeyMsg {
  std::string Key;
  std::string Text;
};
struct PasteMsg {
  std::string Text;  // line ends as "\n"
};
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};
struct QuitMsg {};     // the result of Quit(): ends Run
struct SuspendMsg {};  // the result of Suspend(): the terminal is given back and the process stops until `fg`
// SIGTERM or SIGHUP arrived: the model's last message before Run ends (whatever it returns, Run ends).
struct TerminateMsg {
  int Signal = 0;
};

Cmd Batch(std::vector<Cmd> cmds);  // runs each (nulls skipped); each result delivered
Cmd Tick(std::chrono::milliseconds d, std::function<Msg(std::chrono::system_clock::time_point)> f);
Cmd Quit();
Cmd Suspend();

struct Frame {
  std::string Content = {};  // rows joined by "\n", ANSI SGR styled, each row at most the width
  int CursorRow = -1, CursorCol = -1;  // where the real cursor goes (shown there); -1 hides it
  std::string Title = {};              // window title (OSC 0/2)
  // Optional looks of the terminal while the program runs; reset on the way out.
  std::optional<Color> DefaultForeground = std::nullopt, DefaultBackground = std::nullopt, CursorColor = std::nullopt;
  int CursorShape = 0;  // DECSCUSR: 0 the terminal's default, 1 blinking block, 2 steady block, ...
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() = 0;
};

struct ProgramOptions {
  bool AltScreen = true;
  int InputFd = 0;
  int OutputFd = 1;
};

class Program {
 public:
  Program(Model& model, ProgramOptions options);
  // Restores the terminal if Run did not, and waits for commands still running (cancel their work first).
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until Quit (the command or the method), SIGTERM/SIGHUP, or an error; the terminal is restored before it
  // returns. One WindowSizeMsg is delivered at the start and after every resize.
  platform::Status Run();
  // Delivers msg to Update; from any thread. Blocks until the loop took it; returns at once once Run has ended.
  void Send(Msg msg);
  // Ends Run; from any thread.
  void Quit();

  struct State;

 private:
  Model& model_;
  ProgramOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace skarnolith::ui::term
