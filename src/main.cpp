#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/login.h"
#include "process/descendants.h"
#include "process/keeper.h"

int main(int argc, char** argv) {
  // A closed pipe or socket is reported as a write error where it happens, not as a signal that ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: the commands are started by a keeper that takes all they start along when this ends.
  skarnolith::process::StartKeeper();
  // Commands that detach from their shell stay this program's descendants, so none outlives it.
  skarnolith::process::BecomeSubreaper();
  std::vector<std::string> args(argv + 1, argv + argc);
  skarnolith::cli::SetProcessArguments(argc, argv);
  int status = skarnolith::cli::Main(args);
  skarnolith::process::StopKeeper();
  skarnolith::process::EndDescendants();
  return status;
}
