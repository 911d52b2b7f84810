// Network detection for shell commands: which hosts a command names, and whether it reaches the network at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::security {

// A protocol and host a command names, both lower case; the host carries no port and no user information.
struct NetworkTarget {
  std::string Protocol;
  std::string Host;
  bool operator==(const NetworkTarget&) const = default;
};

// The host in the form rules compare: lower case, and an IPv4 address in any spelling the network tools accept
// ("127.1", "2130706433", "0x7f.0.0.1") as four decimal parts.
std::string NormalizeHost(std::string_view host);

// The targets named in the whole text (quoted parts and every command included): URLs first, then SSH remotes
// of the git@host form, then the arguments of network tools that name a host without a scheme ("localhost:8080/x",
// "10.0.0.1", "user@host" for ssh), each protocol and host once, in order of discovery.
std::vector<NetworkTarget> NetworkTargets(std::string_view command);

// True when a network tool's argument may name a host that cannot be read as one (a brace, a variable, a glob, a
// substitution): the command's targets are then not known in full.
bool NetworkTargetsIncomplete(std::string_view command);

// True when the text names a target, or one of its commands is a network tool (git only with a network
// subcommand, or without any).
bool RequestsNetwork(std::string_view command);

}  // namespace skarnolith::security
