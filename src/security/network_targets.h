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

// The host in its usual form: lower case without IPv6 brackets; an IPv4 address in any spelling the network tools
// accept ("127.1", "2130706433", "0x7f.0.0.1", "0") as four decimal parts; an IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1", "::ffff:7f00:1") as the IPv4 address it maps; any other IPv6 address in its shortest form.
std::string NormalizeHost(std::string_view host);

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The form in which rules compare hosts: NormalizeHost without a final dot, with every spelling of this machine
// (the loopback addresses 127.0.0.0/8 and ::1, the any-addresses 0.0.0.0 and ::, "localhost" and names under
// it) as "127.0.0.1", since each of them reaches the same local services.
std::string MatchingHost(std::string_view host);

// Whether the host is an IPv4 or IPv6 address rather than a name.
bool IsAddress(std::string_view host);

// The targets named in the whole text (quoted parts and every command included): URLs first, then SSH remotes
// of the git@host form, then the arguments of network tools that name a host without a scheme ("localhost:8080/x",
// "10.0.0.1", "user@host" for ssh), each protocol and host once, in order of discovery.
std::vector<NetworkTarget> NetworkTargets(std::string_view command);

// True when a network tool's argument may name a host that cannot be read as one (a brace, a variable, a glob, a
// substitution): the command's targets are then not known in full.
bool NetworkTargetsIncomplete(std::string_view command);

// True when the command may reach a host that the analysis cannot read: a network tool's argument that is not
// readable as a host (NetworkTargetsIncomplete), bash's /dev/tcp and /dev/udp, or a program of another language
// (python, perl, node, ...) whose code may connect anywhere.
bool NetworkHostsUnreadable(std::string_view command);

// True when the text names a target, or one of its commands is a network tool (git only with a network
// subcommand, or without any).
bool RequestsNetwork(std::string_view command);

}  // namespace skarnolith::security
