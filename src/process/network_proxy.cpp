/*
 * Serves a confined command's network connections from outside its namespace, asking a decider
 * about each one. An acceptor thread takes the listening socket, either given at the start or
 * received over a channel, and gives each connection a thread of its own. The first byte tells
 * SOCKS5 from HTTP; either handler reads the request, has Open resolve, decide and connect,
 * answers, and lets Relay move bytes until both directions end. One eventfd, written once and
 * never read, ends all polling waits at shutdown. The rest is the command's side: creating and
 * sending the listener, announcing the proxy in the environment, and tunnelling ssh through it.
 */
#include "process/network_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace skarnolith::process {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::UniqueFd;

namespace {

// Connections served at once per command; beyond that a new one is closed at once.
constexpr size_t kMaxConnections = 256;
// A request head larger than this is refused.
constexpr size_t kMaxHead = 64 * 1024;
// How long a program may take to send its request, and a connection to be made.
constexpr auto kRequestTime = std::chrono::seconds(60);
// Counted afresh for each address tried, not once for the whole host.
constexpr auto kConnectTime = std::chrono::seconds(30);
// The most one direction of a relay holds at a time, in its pipe or in its buffer.
constexpr size_t kRelayBuffer = 256 * 1024;

using Clock = std::chrono::steady_clock;

// A host that could not be resolved or reached, as against a refusal.
constexpr platform::ErrorId kUnreachable{"host unreachable"};

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits until fd has events or the deadline passes; false when wake fired or the time ran out.
bool waitFor(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // Capped at a minute so that the count fits poll's int; when the cap runs out first, the loop
    // computes the rest and polls again. Less than a millisecond left rounds down to 0 and counts
    // as expired.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Looked at before fd, so that a shutdown wins over a socket that is ready too.
    if (fds[1].revents != 0) return false;
    // An error or hang-up counts as ready as well; the caller's next read or write then reports
    // it.
    if (fds[0].revents != 0) return true;
  }
}

// A client connection: what has been read but not yet taken, and writes that wait while the socket is full.
class Client {
 public:
  // The read deadline is fixed here for the life of the object, so a client that sends its request
  // a byte at a time gains no extra time by it.
  Client(int fd, int wake) : fd_(fd), wake_(wake), deadline_(Clock::now() + kRequestTime) {}

  // Reads until at least n bytes are held; false at the end of the stream, an error, the deadline or wake.
  bool Fill(size_t n) {
    char buf[4096];
    // A read may bring more than n bytes. The surplus stays in pending_ for the next step, and
    // callers that finish with a request must pass on what is left.
    while (pending_.size() < n) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got > 0) {
        pending_.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // This relies on fd being non-blocking: on a blocking one, read itself would wait and
      // neither the deadline nor wake would count.
      if (got < 0 && errno == EAGAIN && waitFor(fd_, POLLIN, wake_, deadline_)) continue;
      return false;
    }
    return true;
  }
  // Reads until the held bytes contain an empty line; false past kMaxHead or as Fill.
  bool FillHead() {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      // The size is tested before each read, so up to 4096 bytes more than the limit can be held:
      // 65,536 bytes without an empty line still lead to another read, 65,537 do not. ServeHTTP
      // tests the same size afterwards to tell an oversized head from a stream that ended.
      if (pending_.size() > kMaxHead || !Fill(pending_.size() + 1)) return false;
    }
    return true;
  }
  // Writes all of data or returns false, in which case part of it may have gone out. Unlike the
  // reads, each wait for room gets a new minute.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = platform::WriteNoSigpipe(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && waitFor(fd_, POLLOUT, wake_, Clock::now() + kRequestTime)) continue;
      return false;
    }
    return true;
  }
  std::string& pending() { return pending_; }
  int fd() const { return fd_; }

 private:
  // Borrowed, not owned: whoever creates the Client keeps the descriptor open while it is in use
  // and closes it.
  int fd_;
  int wake_;
  Clock::time_point deadline_;
  std::string pending_;
};

// The text form of a resolved address; an IPv4-mapped IPv6 address as the IPv4 address.
std::string addressText(const sockaddr* a) {
  // Zeroed, so that an address of another family gives an empty string, which resolve leaves out.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  } else if (a->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
  }
  return buf;
}

// The address list is kept next to its text form so that connectTo uses the very addresses the
// decider was shown. A second lookup could give different ones.
struct Resolved {
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list{nullptr, &::freeaddrinfo};
  std::vector<std::string> addresses;
};

Result<Resolved> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return Fail(Error(fmt::format("could not resolve host `{}`: {}", host, ::gai_strerror(rc)), &kUnreachable));
  Resolved r;
  r.list.reset(list);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    std::string text = addressText(a->ai_addr);
    if (!text.empty() && std::find(r.addresses.begin(), r.addresses.end(), text) == r.addresses.end()) {
      r.addresses.push_back(std::move(text));
    }
  }
  return r;
}

// The relay passes on each piece as it arrives: held back for coalescing, a small write (a TLS record, the tunnel's
// answer) would wait for the peer's delayed acknowledgement, some 40 ms a round trip.
void sendAtOnce(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connection to the first of the resolved addresses that answers.
Result<UniqueFd> connectTo(const Resolved& r, int wake) {
  // The error reported if the list is empty; otherwise the last address tried sets it.
  int last = ECONNREFUSED;
  for (addrinfo* a = r.list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) {
      last = errno;
      continue;
    }
    sendAtOnce(s.get());
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = errno;
      continue;
    }
    // A fired wake ends up here too. As nobody reads the eventfd, the waits for the remaining
    // addresses then fail at once as well.
    if (!waitFor(s.get(), POLLOUT, wake, Clock::now() + kConnectTime)) {
      last = ETIMEDOUT;
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // The socket turns writable when the connection fails, too; SO_ERROR tells which of the two
    // happened.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return s;
    last = err != 0 ? err : errno;
  }
  return Fail(Error(fmt::format("connect: {}", std::strerror(last)), &kUnreachable));
}

// "host:port" with an IPv6 host in brackets; false when it is not of that form.
bool splitHostPort(std::string_view text, std::string& host, uint16_t& port) {
  // The last colon separates the port. "[::1]:443" gives host ::1 and port 443, while "::1:443" is
  // refused below, since without brackets the end of the address is not certain.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  // Digits only and at most five, so the number below cannot overflow: "99999" gets as far as the
  // range check and fails there.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned long v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  if (v == 0 || v > 65535) return false;
  host = platform::AsciiLower(h);
  port = static_cast<uint16_t>(v);
  return true;
}

// Finds the first header of that name, ignoring case, and gives an empty view when there is none.
// The result points into head, which must outlive it.
std::string_view headerValue(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    // at is the line break before the header, so its text starts two characters further on.
    // Starting from the first break skips the request line.
    std::string_view line = head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && platform::AsciiLower(line.substr(0, colon)) == platform::AsciiLower(name)) {
      return platform::TrimSpace(line.substr(colon + 1));
    }
    at = end;
  }
  return {};
}

std::string httpAnswer(int code, std::string_view reason, std::string_view body) {
  // The length counts the newline added after the body: "bad port" has 8 characters and is
  // announced as 9.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}\n",
                     code, reason, body.size() + 1, body);
}

// The request head of a plain HTTP request sent on to the origin: the target in origin form, the proxy's own
// headers dropped, and one request per connection.
std::string originHead(std::string_view method, const platform::URL& url, std::string_view version,
                       std::string_view head) {
  std::string target = url.Path.empty() ? "/" : url.Path;
  if (!url.RawQuery.empty()) target += "?" + url.RawQuery;
  std::string out = fmt::format("{} {} {}\r\n", method, target, version);
  size_t at = head.find("\r\n");
  bool has_host = false;
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    // head must still have its closing empty line. The loop stops there, so end is a real position
    // whenever this length is computed.
    std::string_view line = head.substr(at + 2, end - at - 2);
    at = end;
    if (line.empty()) break;
    std::string name = platform::AsciiLower(line.substr(0, line.find(':')));
    // Connection and Keep-Alive concern the hop between client and proxy; a Connection: close of
    // our own is added at the end instead.
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") {
      continue;
    }
    has_host = has_host || name == "host";
    out.append(line).append("\r\n");
  }
  if (!has_host) out += "Host: " + url.Host + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

// Takes the listening socket a child sent through channel; fails when none has come.
Result<UniqueFd> receiveListener(int channel) {
  // The descriptor travels as ancillary data beside one ordinary byte. Only the byte's arrival
  // matters, not its value.
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // Never blocks: Accept polls the channel together with wake first. The close-on-exec flag is set
  // on arrival, so that a command started at that moment by another thread does not inherit the
  // listener.
  while ((n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != 1) return Fail(Error::FromErrno("receive the network proxy's listening socket"));
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
      return UniqueFd(fd);
    }
  }
  return Fail("receive the network proxy's listening socket: none was sent");
}

}  // namespace

// What the proxy's threads share. They hold plain pointers to it, so it must outlive them: the
// destructor joins the acceptor, and the acceptor joins the connections before it returns.
struct NetworkProxy::State {
  UniqueFd channel;  // where the listening socket comes from, until it has come
  UniqueFd listener;
  UniqueFd wake;
  // Called from the connection threads, so several calls may run at the same time.
  ConnectDecider decide;
  Context ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  struct Connection {
    std::jthread thread;
    // Held by the thread as well as by the list entry, so the thread can set it without knowing
    // where its entry is.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections;  // guarded by mu
  std::jthread acceptor;

  void Accept();
  void Serve(UniqueFd fd);
  // Resolves, decides and connects; on refusal or failure, the reason.
  Result<UniqueFd> Open(ConnectRequest& req);
  void ServeSocks(Client& c);
  void ServeHTTP(Client& c);
};

// The order matters: the decider needs the resolved addresses, and nothing is connected before it
// agrees. Its error is passed on without the kUnreachable mark, by which both handlers tell a
// refusal from a network failure.
Result<UniqueFd> NetworkProxy::State::Open(ConnectRequest& req) {
  auto resolved = resolve(req.Host, req.Port);
  if (!resolved) return Fail(resolved.error());
  req.Addresses = resolved->addresses;
  if (auto st = decide(ctx, req); !st) return Fail(st.error());
  return connectTo(*resolved, wake.get());
}

void NetworkProxy::State::ServeSocks(Client& c) {
  auto reply = [&](unsigned char code) {
    // Version, result, a reserved byte, then address type 1 with an all-zero IPv4 address and
    // port: the proxy does not tell the client which address it connected from.
    const char r[10] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
    return c.Write(std::string_view(r, sizeof r));
  };
  std::string& in = c.pending();
  // The greeting is the version, a count and that many method bytes. For 05 01 00 the count is 1,
  // so three bytes are needed; the second Fill may read in[1] because the first has made sure of
  // it.
  if (!c.Fill(2) || !c.Fill(2 + static_cast<unsigned char>(in[1]))) return;
  size_t methods = static_cast<unsigned char>(in[1]);
  // Method 0 is "no authentication", the only one served; 0xff tells the client that none of its
  // offers will do.
  bool no_auth = in.substr(2, methods).find('\0') != std::string::npos;
  in.erase(0, 2 + methods);
  if (!c.Write(no_auth ? std::string_view("\x05\x00", 2) : std::string_view("\x05\xff", 2)) || !no_auth) return;
  // Four fixed bytes and the first of the address, which for a host name is its length.
  if (!c.Fill(5) || in[0] != 5) return;
  const unsigned char cmd = static_cast<unsigned char>(in[1]), type = static_cast<unsigned char>(in[3]);
  // A name takes its length byte too: example.org has 11 letters, so addr_len is 12 and the whole
  // request 4 + 12 + 2 = 18 bytes. An unknown type gives 0.
  size_t addr_len = type == 1 ? 4 : type == 4 ? 16 : type == 3 ? 1 + static_cast<unsigned char>(in[4]) : 0;
  if (addr_len == 0) {
    reply(8);  // address type not supported
    return;
  }
  if (!c.Fill(4 + addr_len + 2)) return;
  ConnectRequest req;
  char buf[INET6_ADDRSTRLEN] = {};
  if (type == 3) {
    req.Host = platform::AsciiLower(std::string_view(in).substr(5, addr_len - 1));
  } else {
    ::inet_ntop(type == 1 ? AF_INET : AF_INET6, in.data() + 4, buf, sizeof buf);
    req.Host = buf;
  }
  // High byte first: 0x01 0xBB is 443. The casts keep bytes above 127 from turning negative.
  req.Port = static_cast<uint16_t>((static_cast<unsigned char>(in[4 + addr_len]) << 8) |
                                   static_cast<unsigned char>(in[5 + addr_len]));
  in.erase(0, 4 + addr_len + 2);
  if (cmd != 1) {
    reply(7);  // only CONNECT
    return;
  }
  // A SOCKS request does not name its protocol, so the decider is given a label derived from the
  // port alone.
  req.Protocol = req.Port == 443 ? "https" : req.Port == 80 ? "http" : req.Port == 22 ? "ssh" : req.Port == 9418 ? "git" : "tcp";
  auto server = Open(req);
  if (!server) {
    // 2: not allowed by the rules; 4: the host cannot be reached or resolved.
    reply(server.error().Is(kUnreachable) ? 4 : 2);
    return;
  }
  if (!reply(0)) return;
  // Data the client sent along with its request is already in memory, where Relay, which reads
  // from the descriptors, would not see it. It has to go out first, and whole.
  if (!in.empty() && platform::WriteNoSigpipe(server->get(), in.data(), in.size()) != static_cast<ssize_t>(in.size())) return;
  Relay(c.fd(), c.fd(), server->get(), wake.get());
}

void NetworkProxy::State::ServeHTTP(Client& c) {
  if (!c.FillHead()) {
    // A client that left or ran out of time gets no answer.
    if (c.pending().size() > kMaxHead) c.Write(httpAnswer(431, "Request Header Fields Too Large", "request head too large"));
    return;
  }
  std::string& in = c.pending();
  const size_t head_end = in.find("\r\n\r\n") + 4;
  // A copy, because method, target and version are views into it and in is cut on the next line.
  const std::string head = in.substr(0, head_end);
  in.erase(0, head_end);
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  // The target lies between the first and the last space. With a single space the two are equal
  // and the line is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) {
    c.Write(httpAnswer(400, "Bad Request", "malformed request line"));
    return;
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  ConnectRequest req;
  std::string forward;
  if (method == "CONNECT") {
    if (!splitHostPort(target, req.Host, req.Port)) {
      c.Write(httpAnswer(400, "Bad Request", "CONNECT needs host:port"));
      return;
    }
    // The header is how ConnectThroughProxy announces ssh on a port other than 22; CONNECT itself
    // carries just a host and a port.
    bool ssh = platform::AsciiLower(headerValue(head, kProtocolHeader)) == "ssh";
    req.Protocol = ssh || req.Port == 22 ? "ssh" : req.Port == 80 ? "http" : "https";
  } else {
    auto url = platform::ParseURL(target);
    if (!url || platform::AsciiLower(url->Scheme) != "http" || url->Hostname().empty()) {
      c.Write(httpAnswer(400, "Bad Request", "this proxy takes CONNECT and absolute http:// requests only"));
      return;
    }
    const std::string port = url->Port();
    // The digits are the command's: any count of them must come out as a refusal, never as an exception.
    unsigned long p = 80;
    if (!port.empty() && (port.size() > 5 || std::from_chars(port.data(), port.data() + port.size(), p).ec != std::errc())) {
      p = 0;
    }
    // Catches both kinds of bad number: "99999" parses and is too large, "123456" has been set to
    // 0 above. A URL without a port keeps 80.
    if (p == 0 || p > 65535) {
      c.Write(httpAnswer(400, "Bad Request", "bad port"));
      return;
    }
    req.Protocol = "http";
    req.Host = platform::AsciiLower(url->Hostname());
    req.Port = static_cast<uint16_t>(p);
    forward = originHead(method, *url, version, head);
  }
  auto server = Open(req);
  if (!server) {
    // The reason goes into the body, where ConnectThroughProxy picks it up as its error message.
    const std::string& why = server.error().message();
    c.Write(server.error().Is(kUnreachable) ? httpAnswer(502, "Bad Gateway", why) : httpAnswer(403, "Forbidden", why));
    return;
  }
  if (method == "CONNECT") {
    // Sent after the connection stands, so that a failure can still be answered with a status of
    // its own.
    if (!c.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  }
  // For a plain request this is the rewritten head followed by whatever part of the body has
  // arrived; for CONNECT, just the bytes sent early.
  forward += in;
  in.clear();
  // Used for its Write, which waits when the origin's socket is full.
  Client origin(server->get(), wake.get());
  if (!forward.empty() && !origin.Write(forward)) return;
  Relay(c.fd(), c.fd(), server->get(), wake.get());
}

void NetworkProxy::State::Serve(UniqueFd fd) {
  if (!setNonBlocking(fd.get())) return;
  Client c(fd.get(), wake.get());
  // Looks at the first byte without taking it, so the handler still finds its whole request.
  // SOCKS5 starts with the byte 5, an HTTP method with a letter.
  if (!c.Fill(1)) return;
  if (c.pending()[0] == 5) {
    ServeSocks(c);
  } else {
    ServeHTTP(c);
  }
}

void NetworkProxy::State::Accept() {
  // Skipped when Start supplied the listener. Otherwise the thread waits here until the child has
  // sent it, and leaves if the proxy is shut down first.
  while (!listener) {
    pollfd fds[2] = {{channel.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return;
    auto got = receiveListener(channel.get());
    if (!got) return;
    listener = std::move(*got);
    channel.Reset();
    if (!setNonBlocking(listener.get())) return;
  }
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // The client may be gone between poll and accept; as the listener does not block, the loop
    // simply polls again.
    if (!conn) continue;
    sendAtOnce(conn.get());
    // Declared before the lock, so the threads moved here are joined after it is released. They
    // have set done as their last step, so the joins are short.
    std::list<Connection> finished;
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), connections, it);
      it = next;
    }
    // Counted after the finished ones are out. Going on closes the new connection, since conn
    // still owns it.
    if (connections.size() >= kMaxConnections) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      connections.push_back({std::jthread([this, done, c = std::move(conn)]() mutable {
                               Serve(std::move(c));
                               done->store(true);
                             }),
                             done});
    } catch (const std::system_error&) {
      // No thread to be had: the connection is closed, as when too many are open.
    }
  }
  // Joining under the lock cannot deadlock, because connection threads never take mu. They leave
  // their waits because wake stays readable.
  std::lock_guard lock(mu);
  connections.clear();  // joins each
}

Result<std::unique_ptr<NetworkProxy>> NetworkProxy::Start(UniqueFd listener, ConnectDecider decide) {
  if (!setNonBlocking(listener.get())) return Fail(Error::FromErrno("fcntl O_NONBLOCK"));
  auto s = std::make_shared<State>();
  s->listener = std::move(listener);
  return Launch(std::move(s), std::move(decide));
}

// Returns before there is a listener; the acceptor thread receives it later, so a failure to
// receive it does not show in this result.
Result<std::unique_ptr<NetworkProxy>> NetworkProxy::AwaitListener(UniqueFd channel, ConnectDecider decide) {
  auto s = std::make_shared<State>();
  s->channel = std::move(channel);
  return Launch(std::move(s), std::move(decide));
}

Result<std::unique_ptr<NetworkProxy>> NetworkProxy::Launch(std::shared_ptr<State> s, ConnectDecider decide) {
  // The eventfd and the decider must be in place before the thread starts, since it uses both
  // without a lock.
  s->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake) return Fail(Error::FromErrno("eventfd"));
  s->decide = std::move(decide);
  try {
    s->acceptor = std::jthread([raw = s.get()] { raw->Accept(); });
  } catch (const std::system_error& e) {
    return Fail(Error(fmt::format("start network proxy: {}", e.what())));
  }
  return std::unique_ptr<NetworkProxy>(new NetworkProxy(std::move(s)));
}

NetworkProxy::~NetworkProxy() {
  // Wake first, for the threads in poll, then the context, for a decider that waits on it, and the
  // join last: State must not go while a thread still uses it.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s_->wake.get(), &one, sizeof one);
  s_->ctx.Cancel();
  if (s_->acceptor.joinable()) s_->acceptor.join();
}

// Copies a_in to b and b to a_out until both directions have ended, a write fails or wake fires.
// The proxy passes one socket as both a_in and a_out; ConnectThroughProxy passes two descriptors.
// All of them are made non-blocking and stay so afterwards.
void Relay(int a_in, int a_out, int b, int wake) {
  // Each direction moves its bytes through a pipe with splice, so they go from one socket to the other without being
  // copied through this process; a descriptor that cannot splice (a terminal) falls back to a buffer of our own.
  struct Direction {
    Direction(int from_fd, int to_fd) : from(from_fd), to(to_fd) {}
    int from, to;
    UniqueFd pipe_out, pipe_in;  // the pipe's read and write ends; empty in the buffered way
    size_t in_pipe = 0;
    std::unique_ptr<char[]> buf;
    size_t start = 0, end = 0;
    bool ended = false;  // the source has ended and everything it gave is written
    // Set when the source gives no more, while bytes may still be waiting to be written; ended
    // follows once they are out.
    bool eof = false;

    // Nothing new is read while this holds, so a slow receiver holds back its sender instead of
    // filling memory.
    bool Pending() const { return in_pipe > 0 || start < end; }
    // Falls back to the buffer, taking over what the pipe holds.
    void UseBuffer() {
      buf = std::make_unique<char[]>(kRelayBuffer);
      start = end = 0;
      if (in_pipe > 0) {
        // With 100 bytes spliced in from a socket and a target that refuses splice, these 100 move
        // to the buffer as start 0, end 100. They always fit, as no splice asks for more than
        // kRelayBuffer.
        ssize_t n = ::read(pipe_out.get(), buf.get(), std::min(in_pipe, kRelayBuffer));
        end = n > 0 ? static_cast<size_t>(n) : 0;
      }
      in_pipe = 0;
      pipe_out.Reset();
      pipe_in.Reset();
    }
  };
  for (int fd : {a_in, a_out, b}) setNonBlocking(fd);
  Direction dirs[2] = {{a_in, b}, {b, a_out}};
  for (auto& d : dirs) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      d.pipe_out = UniqueFd(p[0]);
      d.pipe_in = UniqueFd(p[1]);
      ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kRelayBuffer));  // a larger pipe where allowed: fewer calls
    } else {
      d.UseBuffer();
    }
  }
  constexpr unsigned kSplice = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  // Moves what can move now in one direction; false when the relay must end (a write failed).
  auto step = [](Direction& d) {
    for (;;) {
      if (!d.Pending() && !d.eof) {
        ssize_t n = d.buf ? ::read(d.from, d.buf.get(), kRelayBuffer)
                          : ::splice(d.from, nullptr, d.pipe_in.get(), nullptr, kRelayBuffer, kSplice);
        if (n > 0) {
          (d.buf ? d.end : d.in_pipe) = static_cast<size_t>(n);
          d.start = 0;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          // The pipe is empty at this point, so this means that the source has nothing to give
          // now, not that the pipe is full.
          return true;
        } else if (n < 0 && errno == EINVAL && !d.buf) {
          d.UseBuffer();
          continue;
        } else {
          // A read error is treated like the end of the stream: this direction closes, the other
          // may still finish.
          d.eof = true;
        }
      }
      if (d.Pending()) {
        ssize_t n = d.buf ? platform::WriteNoSigpipe(d.to, d.buf.get() + d.start, d.end - d.start)
                          : ::splice(d.pipe_out.get(), nullptr, d.to, nullptr, d.in_pipe, kSplice);
        if (n > 0) {
          if (d.buf) {
            d.start += static_cast<size_t>(n);
          } else {
            d.in_pipe -= static_cast<size_t>(n);
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && !d.buf) {
          d.UseBuffer();
          continue;
        }
        // A full target is waited for in the poll below; any other failure ends the whole relay.
        return n < 0 && errno == EAGAIN;
      }
      if (d.eof && !d.ended) {
        d.ended = true;
        // Passes the end of the stream on while leaving the other direction open, so a peer that
        // has finished sending still gets its answer. What is not a socket can show its end just
        // by being closed, so the caller must not use a_out afterwards.
        if (::shutdown(d.to, SHUT_WR) != 0 && errno == ENOTSOCK) ::close(d.to);
      }
      return true;
    }
  };
  for (;;) {
    for (auto& d : dirs) {
      if (!step(d)) return;
    }
    if (dirs[0].ended && dirs[1].ended) return;
    pollfd fds[5];
    nfds_t n = 0;
    fds[n++] = {wake, POLLIN, 0};
    for (auto& d : dirs) {
      if (d.ended) continue;
      // One event per direction: with bytes pending, waiting for input as well would wake poll
      // again and again without anything to do.
      fds[n++] = d.Pending() ? pollfd{d.to, POLLOUT, 0} : pollfd{d.from, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
  }
}

// The sending side of receiveListener: opens the proxy's port on the loopback of the namespace it
// is called in and sends the socket through channel. Returns 0 or an errno value.
int HandOverListener(int channel) noexcept {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kProxyPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int e = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 128) != 0) e = errno;
  if (e == 0) {
    char byte = 'L';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
    // MSG_NOSIGNAL turns a closed receiver into an error instead of a SIGPIPE. The close that
    // follows drops this process's copy alone; the one in the message keeps the socket listening.
    if (::sendmsg(channel, &msg, MSG_NOSIGNAL) != 1) e = errno != 0 ? errno : EIO;
  }
  ::close(s);
  return e;
}

Result<std::pair<UniqueFd, UniqueFd>> ListenerChannel() {
  int pair[2];
  // Datagrams keep the one byte and its descriptor together as a single message.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return Fail(Error::FromErrno("socketpair"));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(pair[0]), UniqueFd(pair[1]));
}

std::vector<std::string> WithProxyEnvironment(std::vector<std::string> env, const std::string& program) {
  const std::string http = fmt::format("http://127.0.0.1:{}", kProxyPort);
  // The h in socks5h leaves name lookup to the proxy, which has to see the host name to decide on
  // it.
  const std::string socks = fmt::format("socks5h://127.0.0.1:{}", kProxyPort);
  // Servers the command runs on its own loopback are reached directly.
  const std::string local = "localhost,127.0.0.1,::1";
  std::vector<std::pair<std::string, std::string>> set = {
      {"http_proxy", http},   {"HTTP_PROXY", http}, {"https_proxy", http}, {"HTTPS_PROXY", http},
      {"all_proxy", socks},   {"ALL_PROXY", socks}, {"no_proxy", local},   {"NO_PROXY", local},
  };
  // ssh runs its ProxyCommand through a shell: a program path that needs quoting is left out rather than mangled.
  if (!program.empty() && program.find_first_of("'\"\\$`\n") == std::string::npos) {
    set.emplace_back("GIT_SSH_COMMAND", fmt::format("ssh -o \"ProxyCommand='{}' internal-connect %h %p\"", program));
  }
  // Entries already there are removed, so no name appears twice with different values. The "="
  // makes the whole name match. Without a usable program, GIT_SSH_COMMAND is not in set and the
  // caller's own stays.
  std::erase_if(env, [&](const std::string& entry) {
    return std::any_of(set.begin(), set.end(), [&](const auto& kv) { return entry.starts_with(kv.first + "="); });
  });
  for (auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

Status ConnectThroughProxy(const Context& ctx, const std::string& host, const std::string& port, int in, int out) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(Error::FromErrno("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kProxyPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Fail(Error::FromErrno("connect to the network proxy (is this a confined command?)"));
  }
  // Host ::1 with port 22 becomes [::1]:22, the form splitHostPort accepts.
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno("eventfd"));
  // Declared after wake and so destroyed before it, while the descriptor the callback writes to is
  // still open.
  auto registration = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  // After the connect, which is meant to block; from here on Client needs a socket that does not.
  if (!setNonBlocking(s.get())) return Fail(Error::FromErrno("fcntl O_NONBLOCK"));
  Client proxy(s.get(), wake.get());
  if (!proxy.Write(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n{1}: ssh\r\n\r\n", authority, kProtocolHeader)) ||
      !proxy.FillHead()) {
    return Fail("the network proxy gave no answer");
  }
  std::string& got = proxy.pending();
  size_t head_end = got.find("\r\n\r\n") + 4;
  std::string head = got.substr(0, head_end);
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
    // The proxy's reason is the body. If it has not arrived with the head, the status line serves
    // as the message.
    std::string body = got.substr(head_end);
    return Fail("{}", platform::TrimSpace(body.empty() ? head.substr(0, head.find("\r\n")) : body));
  }
  got.erase(0, head_end);
  // The server may have spoken already, as ssh servers do with their version line. Those bytes
  // came in with the head and must reach out before Relay adds more.
  if (!got.empty() && platform::WriteNoSigpipe(out, got.data(), got.size()) != static_cast<ssize_t>(got.size())) {
    return Fail(Error::FromErrno("write"));
  }
  Relay(in, out, s.get(), wake.get());
  return platform::kOk;
}

}  // namespace skarnolith::process
