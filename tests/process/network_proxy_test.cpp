/*
 * Checks a NetworkProxy from both of its ends, then the Relay function that carries bytes between
 * descriptors, then the environment that points programs at the proxy. In the fixture, curl talks
 * to the proxy on a loopback port, the decider records the request and allows or refuses its host,
 * and allowed traffic goes on to a Python server. The tests compare what curl received, what the
 * server echoed and what the decider was asked. Relay and WithProxyEnvironment are called
 * directly, without the fixture.
 */
#include "process/network_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::process {
namespace {

using platform::UniqueFd;
using testing::FixturePath;
using testing::FixtureProcess;

// A listening socket on an ephemeral loopback port, as the namespace's would be on kProxyPort.
UniqueFd listenLoopback(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  // The port stays zero, which asks the kernel to choose a free one. getsockname then overwrites
  // this same structure with the address really bound, and the port is read from there.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  *port = ntohs(a.sin_port);
  return fd;
}

// A proxy whose decider records each request and allows only 127.0.0.1.
class NetworkProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is given the directory from which Curl later takes cert.pem, so it has to be
    // started before the first request.
    auto p = FixtureProcess::Start({"python3", FixturePath("loopback_server.py"), "--tls", tls.path()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    server = std::move(*p);
    int port = 0;
    UniqueFd listener = listenLoopback(&port);
    proxy_url = "127.0.0.1:" + std::to_string(port);
    auto started = NetworkProxy::Start(std::move(listener), [this](const platform::Context&, const ConnectRequest& r) {
      // The decider is called while the proxy serves connections, apart from the test's own
      // thread, so the list is changed under the lock.
      std::lock_guard lock(mu);
      asked.push_back(r);
      if (r.Host == "127.0.0.1") return platform::Status{};
      // This text has to travel through the proxy to the program; the refusal test looks for it in
      // the response body.
      return platform::Status(platform::Fail(platform::Error("network access to " + r.Host + " is not for you")));
    });
    ASSERT_TRUE(started.has_value()) << started.error().message();
    proxy = std::move(*started);
  }

  platform::RunOutput Curl(std::vector<std::string> args) {
    platform::ChildOptions o;
    o.Program = "curl";
    // -sS hides the progress meter but keeps error messages, which the refusal test searches for
    // the status. The time limit turns a stalled proxy into a failure instead of a hang.
    o.Args = {"-sS", "--max-time", "20", "--cacert", tls.Join("cert.pem")};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    // Only PATH is passed, so proxy variables set in the tester's environment cannot send curl
    // another way than the arguments say.
    o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto r = platform::RunChild(platform::Context::Background(), o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::RunOutput{};
  }

  testing::TempDir tls;
  std::unique_ptr<FixtureProcess> server;
  std::string proxy_url;
  std::mutex mu;
  std::vector<ConnectRequest> asked;
  // Members are destroyed in reverse order, so the proxy goes first, while the mutex and the list
  // its decider uses still exist. The server and its certificate directory go after it.
  std::unique_ptr<NetworkProxy> proxy;
};

TEST_F(NetworkProxyTest, EachWayOfAskingReachesAnAllowedHost) {
  // The TLS server serves HTTPS only; plain HTTP goes to a second server.
  auto plain_server = FixtureProcess::Start({"python3", FixturePath("loopback_server.py")});
  ASSERT_TRUE(plain_server.has_value()) << plain_server.error().message();
  const int tls_port = server->port(), plain_port = (*plain_server)->port();
  const std::string https = "https://127.0.0.1:" + std::to_string(tls_port) + "/echo?q=1";
  const std::string http = "http://127.0.0.1:" + std::to_string(plain_port) + "/echo?q=1";
  struct Case {
    std::vector<std::string> args;
    std::string protocol;
    int port;
  };
  // The protocol the decider sees follows from how the proxy is asked, not from the target. A
  // plain request through -x is "http" and a CONNECT tunnel is "https", even when -p forces a
  // tunnel to the plain server. Both SOCKS forms are "tcp"; they differ in whether the proxy or
  // curl resolves the name, which makes no difference for a literal address.
  const Case cases[] = {
      {{"-x", "http://" + proxy_url, http}, "http", plain_port},
      {{"-x", "http://" + proxy_url, https}, "https", tls_port},
      {{"-p", "-x", "http://" + proxy_url, http}, "https", plain_port},
      {{"--socks5-hostname", proxy_url, https}, "tcp", tls_port},
      {{"--socks5", proxy_url, https}, "tcp", tls_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    // Clearing the list for each case lets the size check below prove that one request leads to
    // exactly one question.
    asked.clear();
    auto out = Curl(c.args);
    ASSERT_TRUE(out.Status.Success()) << out.Err;
    auto echo = platform::ParseJSON(out.Out);
    ASSERT_TRUE(echo.has_value()) << out.Out;
    EXPECT_EQ((*echo)["path"], "/echo");
    EXPECT_EQ((*echo)["method"], "GET");
    // Nothing of the proxy's own dialogue reaches the server.
    for (const auto& header : (*echo)["headers"]) {
      // Header names ignore case, so they are lowered before the comparison. This catches
      // Proxy-Connection, which curl adds to plain requests sent through a proxy.
      EXPECT_FALSE(platform::AsciiLower(header[0].get<std::string>()).starts_with("proxy-")) << header;
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Protocol, c.protocol);
    EXPECT_EQ(asked[0].Host, "127.0.0.1");
    EXPECT_EQ(asked[0].Port, c.port);
    EXPECT_EQ(asked[0].Addresses, std::vector<std::string>{"127.0.0.1"});
  }
}

TEST_F(NetworkProxyTest, RefusalsAndBadRequestsNeverReachTheServer) {
  const std::string url = "https://localhost:" + std::to_string(server->port()) + "/echo";
  // The decider sees the name asked for and what it resolved to, and its reason reaches the program.
  auto refused = Curl({"-x", "http://" + proxy_url, url});
  EXPECT_FALSE(refused.Status.Success());
  // For an HTTPS address the refusal answers the CONNECT, so curl reports the status as an error
  // and the reason does not appear as a page. The plain request below gets the reason as its body.
  EXPECT_NE(refused.Err.find("403"), std::string::npos) << refused.Err;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Host, "localhost");
  // localhost may also resolve to ::1, so the address is searched for rather than compared with
  // the whole list.
  EXPECT_NE(std::find(asked[0].Addresses.begin(), asked[0].Addresses.end(), "127.0.0.1"), asked[0].Addresses.end());
  // No server is needed on port 1, since the decider refuses before a connection would be made.
  auto plain = Curl({"-x", "http://" + proxy_url, "http://localhost:1/x"});
  EXPECT_NE(plain.Out.find("network access to localhost is not for you"), std::string::npos) << plain.Out;
  EXPECT_FALSE(Curl({"--socks5-hostname", proxy_url, url}).Status.Success());
  // The tunnel, the plain request and the SOCKS request were each put to the decider once.
  EXPECT_EQ(asked.size(), 3u);
  // Requests the proxy does not take are answered without asking anyone.
  for (std::string request : {"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT nohost HTTP/1.1\r\n\r\n",
                                     "GET ftp://127.0.0.1/x HTTP/1.1\r\n\r\n",
                                     // More digits than any number holds: refused, and the proxy goes on serving.
                                     "GET http://127.0.0.1:99999999999999999999999/x HTTP/1.1\r\n\r\n"}) {
    int port = std::stoi(proxy_url.substr(proxy_url.find(':') + 1));
    // A raw socket is used because curl would not send these lines in this form: a target without
    // a host, a CONNECT without a port, a foreign scheme and an oversized port.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(s.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[256] = {};
    // Only the start of the answer matters, so one read is enough. An error or a closed connection
    // becomes an empty string and fails the check.
    ssize_t n = ::read(s.get(), buf, sizeof buf - 1);
    EXPECT_TRUE(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).starts_with("HTTP/1.1 400")) << request;
  }
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(NetworkProxyTest, LargeBodiesPassWhole) {
  const size_t size = 8 << 20;
  auto out = Curl({"-x", "http://" + proxy_url,
                   "https://127.0.0.1:" + std::to_string(server->port()) + "/big/" + std::to_string(size)});
  ASSERT_TRUE(out.Status.Success()) << out.Err;
  EXPECT_EQ(out.Out.size(), size);
  // The body consists of the letter 'a' alone, so any other byte shows damage that the size check
  // would miss.
  EXPECT_EQ(out.Out.find_first_not_of('a'), std::string::npos);
}

// Whatever a's descriptors are, every byte crosses both ways and each end passes on: pipes and sockets are spliced,
// a file opened for appending cannot be and takes the buffered way.
TEST(RelayTest, CarriesEveryByteBothWaysWhateverTheDescriptors) {
  // Both amounts are far larger than a pipe or socket normally buffers, so neither direction can
  // finish unless bytes are drained while others are still being written. The different sizes make
  // one direction end before the other.
  std::string up(3 << 20, '\0'), down(2 << 20, '\0');
  // The cast keeps the low eight bits, so i * 7 alone would repeat every 256 bytes. Adding i /
  // 4093 shifts the pattern along the way, so a lost or doubled block shows up.
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 4093);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + i / 509);
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "a is a file and an appended file" : "a is two pipes");
    testing::TempDir dir;
    // The last two stay empty when files are used, and the feeding and reading threads below test
    // for that.
    UniqueFd a_in, a_out, up_writer, down_reader;
    if (files) {
      a_in = UniqueFd(::open(dir.Write("up", up).c_str(), O_RDONLY | O_CLOEXEC));
      a_out = UniqueFd(::open(dir.Join("down").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    } else {
      int p[2], q[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
      a_in = UniqueFd(p[0]);
      up_writer = UniqueFd(p[1]);
      a_out = UniqueFd(q[1]);
      down_reader = UniqueFd(q[0]);
    }
    int sp[2], wake[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    UniqueFd b(sp[0]), peer(sp[1]), wake_r(wake[0]), wake_w(wake[1]);
    // The relay closes a descriptor that is not a socket when its direction ends.
    int a_out_fd = a_out.Release();
    // Nothing is written to the wake pipe and its write end stays open, so the relay has to finish
    // because both directions reached their end.
    std::jthread relay([&] { Relay(a_in.get(), a_out_fd, b.get(), wake_r.get()); });
    auto writeAll = [](int fd, const std::string& data) {
      for (size_t at = 0; at < data.size();) {
        // A write may take only part of the data, so the loop continues from where it stopped. On
        // an error it gives up, and the comparison at the end fails.
        ssize_t n = platform::WriteNoSigpipe(fd, data.data() + at, data.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    };
    auto readAll = [](int fd) {
      std::string got;
      char buf[65536];
      // The loop runs until end of input, so it returns only if the relay passes the end on as
      // well as the bytes.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      return got;
    };
    std::jthread feed_up([&] {
      if (!up_writer) return;
      writeAll(up_writer.get(), up);
      // Closing the write end is what signals the end of input; without it the relay would keep
      // waiting and the read from peer would not return.
      up_writer.Reset();
    });
    std::jthread feed_down([&] {
      // Only the sending half is shut down afterwards, since the same socket is still receiving
      // the other direction.
      writeAll(peer.get(), down);
      ::shutdown(peer.get(), SHUT_WR);
    });
    std::string got_down;
    std::jthread read_down([&] {
      if (down_reader) got_down = readAll(down_reader.get());
    });
    // This drains the socket while the other threads run. Joining them first could block for good
    // once the buffers were full.
    std::string got_up = readAll(peer.get());
    for (auto* t : {&feed_up, &feed_down, &relay, &read_down}) t->join();
    EXPECT_TRUE(got_up == up) << got_up.size();
    // The appended file is complete only after the relay has been joined. A file that cannot be
    // read counts as empty and fails the comparison.
    if (files) got_down = platform::ReadFile(dir.Join("down")).value_or("");
    EXPECT_TRUE(got_down == down) << got_down.size();
  }
}

TEST(ProxyEnvironmentTest, AnnouncesTheProxyInBothCases) {
  // The input holds an old lower-case setting that must be replaced and a name that merely begins
  // like one of the proxy variables and must survive.
  auto env = WithProxyEnvironment({"PATH=/bin", "http_proxy=http://elsewhere:1", "HTTP_PROXY_X=keep"}, "/opt/sk/skarnolith");
  auto value = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : env) {
      // All matches are collected, so a leftover duplicate fails the comparison. The "=" keeps
      // HTTP_PROXY from matching HTTP_PROXY_X.
      if (e.starts_with(name + "=")) found.push_back(e.substr(name.size() + 1));
    }
    return found;
  };
  const std::string http = "http://127.0.0.1:" + std::to_string(kProxyPort);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    EXPECT_EQ(value(name), std::vector<std::string>{http}) << name;
  }
  // The "h" in socks5h leaves name resolution to the proxy, so the proxy is asked for a host name
  // and not for an address.
  EXPECT_EQ(value("ALL_PROXY"), std::vector<std::string>{"socks5h://127.0.0.1:" + std::to_string(kProxyPort)});
  EXPECT_EQ(value("no_proxy"), std::vector<std::string>{"localhost,127.0.0.1,::1"});
  // ssh fills in host and port for %h and %p and runs the command through a shell, hence the
  // single quotes around the path. An apostrophe in the path would end that quoting early.
  EXPECT_EQ(value("GIT_SSH_COMMAND"),
            std::vector<std::string>{"ssh -o \"ProxyCommand='/opt/sk/skarnolith' internal-connect %h %p\""});
  EXPECT_EQ(value("HTTP_PROXY_X"), std::vector<std::string>{"keep"});
  EXPECT_EQ(value("PATH"), std::vector<std::string>{"/bin"});
  // A path ssh's shell would read differently is not handed to it.
  EXPECT_TRUE(WithProxyEnvironment({}, "/opt/it's/sk").size() == 8);
}

}  // namespace
}  // namespace skarnolith::process
