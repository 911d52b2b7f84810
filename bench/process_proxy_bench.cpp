// The network proxy of confined commands, side by side with a direct connection.
//
// Latency: curl fetches one small HTTPS page from a loopback TLS server, directly and through the proxy (an HTTP
// CONNECT tunnel), runs alternating; curl's own time_total is taken, so starting curl is not counted. The proxy's
// decider allows at once, so what is measured is the proxy's own work: the request, the name's resolution, the
// connection and the relay.
// Throughput: a loopback server sends 100 MB on each connection; a client reads all of it directly and through
// a CONNECT tunnel of the proxy, alternating.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "process/network_proxy.h"

namespace {

using skarnolith::platform::Context;
using skarnolith::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kDownloadBytes = 100'000'000;
constexpr int kRequests = 200;

UniqueFd listenLoopback(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

UniqueFd connectLoopback(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return s;
}

// A proxy on an ephemeral loopback port whose decider allows everything.
struct Proxy {
  int port = 0;
  std::unique_ptr<skarnolith::process::NetworkProxy> proxy;
  Proxy() {
    auto p = skarnolith::process::NetworkProxy::Start(
        listenLoopback(&port), [](const Context&, const skarnolith::process::ConnectRequest&) {
          return skarnolith::platform::Status{};
        });
    proxy = std::move(p.value());
  }
};

// A server that sends kDownloadBytes to every connection, one connection at a time; with a pace (bytes a second)
// it sends no faster, as a real link would.
struct Blaster {
  explicit Blaster(double pace) : pace(pace) {}
  double pace;
  int port = 0;
  UniqueFd listener = listenLoopback(&port);
  std::jthread thread{[this](std::stop_token stop) {
    std::vector<char> chunk(1 << 20, 'a');
    while (!stop.stop_requested()) {
      UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      auto start = Clock::now();
      for (size_t left = kDownloadBytes; left > 0;) {
        if (pace > 0) {
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(kDownloadBytes - left) / pace)));
        }
        ssize_t n = ::send(c.get(), chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
    }
  }};
  ~Blaster() {
    thread.request_stop();
    ::shutdown(listener.get(), SHUT_RDWR);
  }
};

size_t readAll(int fd) {
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  return total;
}

void tunnel(int s, int port) {
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(s, &c, 1) == 1) head.push_back(c);
  if (!head.starts_with("HTTP/1.1 200")) std::abort();
}

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Both ways alternate in one run, so a busy moment of the machine weighs on both alike; wall time is what counts.
void BM_Download100MB(benchmark::State& state) {
  Blaster server(static_cast<double>(state.range(0)) * 1e6);
  Proxy proxy;
  double cpu[2] = {0, 0};  // the whole process's CPU seconds, all threads, per way
  auto download = [&](bool via_proxy) {
    double cpu_start = processCpuSeconds();
    auto start = Clock::now();
    UniqueFd s = connectLoopback(via_proxy ? proxy.port : server.port);
    if (via_proxy) tunnel(s.get(), server.port);
    if (readAll(s.get()) != kDownloadBytes) state.SkipWithError("short download");
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu[via_proxy] += processCpuSeconds() - cpu_start;
    return wall;
  };
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    direct.push_back(download(false));
    proxied.push_back(download(true));
  }
  state.counters["direct_cpu_ms"] = cpu[0] * 1000 / static_cast<double>(direct.size());
  state.counters["proxy_cpu_ms"] = cpu[1] * 1000 / static_cast<double>(proxied.size());
  std::sort(direct.begin(), direct.end());
  std::sort(proxied.begin(), proxied.end());
  double d50 = direct[direct.size() / 2], p50 = proxied[proxied.size() / 2];
  state.counters["direct_MBps"] = kDownloadBytes / d50 / 1e6;
  state.counters["proxy_MBps"] = kDownloadBytes / p50 / 1e6;
  state.counters["throughput_ratio_p50"] = d50 / p50;
}
// Unpaced (what loopback can do: both ways bound by the CPU, the proxy adding a second TCP connection's work), and
// paced at 200 MB/s, a fast real link.
BENCHMARK(BM_Download100MB)->Arg(0)->Arg(200)->Iterations(12)->Unit(benchmark::kMillisecond);

// The HTTPS server of the tests, started for the run.
struct TLSServer {
  std::string dir = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(::getpid()));
  std::optional<skarnolith::platform::Child> child;
  int port = 0;
  TLSServer() {
    std::filesystem::create_directories(dir);
    skarnolith::platform::ChildOptions o;
    o.Program = "python3";
    o.Args = {(std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/fixtures/loopback_server.py").string(),
              "--tls", dir};
    o.StdinMode = skarnolith::platform::Stdio::kPipe;
    auto c = skarnolith::platform::Child::Start(o);
    child.emplace(std::move(c.value()));
    UniqueFd out = child->TakeStdout();
    std::string line;
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    port = std::stoi(line);
  }
  ~TLSServer() {
    child.reset();
    std::filesystem::remove_all(dir);
  }
};

double curlTotalMs(const std::string& url, const std::string& cacert, const std::string& proxy) {
  skarnolith::platform::ChildOptions o;
  o.Program = "curl";
  o.Args = {"-sS", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", cacert, url};
  if (!proxy.empty()) o.Args.insert(o.Args.begin(), {"-x", proxy});
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = skarnolith::platform::RunChild(Context::Background(), o);
  return std::stod(r.value().Out) * 1000;
}

// Both ways alternate in one run, so a busy moment of the machine weighs on both alike.
void BM_HTTPSRequestAddedLatency(benchmark::State& state) {
  TLSServer server;
  Proxy proxy;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/echo";
  const std::string cacert = server.dir + "/cert.pem";
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port);
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    direct.push_back(curlTotalMs(url, cacert, ""));
    proxied.push_back(curlTotalMs(url, cacert, via));
  }
  std::sort(direct.begin(), direct.end());
  std::sort(proxied.begin(), proxied.end());
  double d50 = direct[direct.size() / 2], p50 = proxied[proxied.size() / 2];
  state.counters["direct_p50_ms"] = d50;
  state.counters["proxy_p50_ms"] = p50;
  state.counters["added_p50_ms"] = p50 - d50;
  state.counters["ratio_p50"] = p50 / d50;
}
BENCHMARK(BM_HTTPSRequestAddedLatency)->Iterations(kRequests)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
