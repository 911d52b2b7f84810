#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/login.h"

int main(int argc, char** argv) {
  // A closed pipe or socket is reported as a write error where it happens, not as a signal that ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  skarnolith::cli::SetProcessArguments(argc, argv);
  return skarnolith::cli::Main(args);
}
