// The way out of a confined command's network: a proxy that decides each connection on its own.
//
// A confined command runs in a network namespace that holds only a loopback interface. Inside it, on
// 127.0.0.1:kProxyPort, listens a socket made by the command's child just after the namespace (HandOverListener)
// and passed to this program over a UNIX socket pair; this program accepts on it from outside the namespace, so
// every connection the command opens through the proxy arrives here, and nothing else leaves the namespace.
//
// The proxy speaks HTTP CONNECT, plain HTTP requests in absolute form ("GET http://host/path", sent on as one
// request with "Connection: close") and SOCKS5 (no authentication, CONNECT only), told apart by the first byte. For
// each connection it resolves the host asked for, hands the name and every address to the decider, and connects
// to exactly the addresses it checked, so a name cannot resolve differently between the decision and the
// connection. Programs that ignore the proxy variables get no network at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace skarnolith::process {

// Where a confined command finds the proxy, on its own loopback; the namespace is fresh, so the port is free.
inline constexpr uint16_t kProxyPort = 3128;
// The header by which the connect helper says its tunnel carries SSH.
inline constexpr const char* kProtocolHeader = "X-Skarnolith-Protocol";

// One connection a confined command asks for.
struct ConnectRequest {
  // How it was asked: "http" for a plain HTTP request; for a tunnel the port's usual protocol ("https" for HTTP
  // CONNECT to any port but 22 and 80, "ssh" for 22 or the connect helper, "http" for 80, "git" for 9418 by
  // SOCKS), "tcp" for SOCKS to another port. A program chooses how it asks, so this is a hint, not a proof.
  std::string Protocol;
  std::string Host;  // as asked, lower case, IPv6 without brackets
  uint16_t Port = 0;
  // Every address the host resolved to (an address asked for is its own), in their usual text form.
  std::vector<std::string> Addresses;
};

// Allows a connection (success) or refuses it with a reason the command is told. May block while someone is
// asked; must return once ctx ends.
using ConnectDecider = std::function<platform::Status(const platform::Context& ctx, const ConnectRequest& req)>;

class NetworkProxy {
 public:
  // Serves connections arriving on listener (a listening TCP socket) until destroyed.
  static platform::Result<std::unique_ptr<NetworkProxy>> Start(platform::UniqueFd listener, ConnectDecider decide);
  // The same, once a child has sent its listening socket through channel (HandOverListener); a child that never
  // sends one leaves the proxy idle.
  static platform::Result<std::unique_ptr<NetworkProxy>> AwaitListener(platform::UniqueFd channel,
                                                                        ConnectDecider decide);
  // Refuses what waits for a decision, ends every connection and waits for the threads.
  ~NetworkProxy();
  NetworkProxy(const NetworkProxy&) = delete;
  NetworkProxy& operator=(const NetworkProxy&) = delete;

  struct State;

 private:
  explicit NetworkProxy(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static platform::Result<std::unique_ptr<NetworkProxy>> Launch(std::shared_ptr<State> s, ConnectDecider decide);
  std::shared_ptr<State> s_;
};

// Runs in a confined child after fork, inside its new network namespace: listens on 127.0.0.1:kProxyPort and sends
// the listening socket through channel (one end of a UNIX socket pair). Async-signal-safe; 0 or an errno value.
int HandOverListener(int channel) noexcept;
// A pair of connected UNIX sockets for HandOverListener: the first end for AwaitListener, the second for the child.
platform::Result<std::pair<platform::UniqueFd, platform::UniqueFd>> ListenerChannel();

// env with the proxy announced to a confined command: http_proxy and https_proxy (HTTP CONNECT), all_proxy (SOCKS5,
// names resolved by the proxy), each also in upper case, no_proxy for loopback, and git's SSH going through the
// connect helper (`program internal-connect %h %p` as ssh's ProxyCommand). Earlier values of these are replaced.
std::vector<std::string> WithProxyEnvironment(std::vector<std::string> env, const std::string& program);

// The connect helper: opens a tunnel for SSH to host:port through the proxy on 127.0.0.1:kProxyPort and carries
// in (standard input) to it and its answer to out, until both ends close. Errors: the proxy's refusal.
platform::Status ConnectThroughProxy(const platform::Context& ctx, const std::string& host, const std::string& port,
                                     int in, int out);

// Carries bytes between a (read from a_in, written to a_out) and b both ways until both directions have ended or
// wake becomes readable; each direction's end is passed on as a half-close. All descriptors are made non-blocking.
void Relay(int a_in, int a_out, int b, int wake);

}  // namespace skarnolith::process
