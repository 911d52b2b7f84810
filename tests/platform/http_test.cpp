/*
 * Drives HttpClient against a Python server on the loopback interface, so requests cross a real
 * socket. Do returns a finished answer, while Send returns once the headers are in and leaves the
 * body to be read in pieces. The server's /echo path reports what it received, which lets a test
 * compare the request as sent; other paths delay, stream or redirect. The plain server is shared
 * by the fixture's tests, and the HTTPS test starts one of its own.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/json.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::platform {
namespace {

using testing::FixturePath;
using testing::FixtureProcess;

// One server process serves the whole suite: it starts before the first test and is deleted after
// the last. The tests share it, so they must not depend on state left by one another.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = FixtureProcess::Start({"python3", FixturePath("loopback_server.py")});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // Ownership passes to the raw static pointer, so TearDownTestSuite has to delete it.
    server_ = p->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string URL(const std::string& path) { return server_->URL() + path; }

  static Json Echo(const HttpClient::Whole& w) {
    auto j = ParseJSON(w.Body);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; on bad JSON
    // the caller goes on with an empty object.
    EXPECT_TRUE(j.has_value());
    return j.value_or(Json::object());
  }

  static FixtureProcess* server_;
};

FixtureProcess* HttpTest::server_ = nullptr;

HttpRequest Req(std::string method, std::string url, std::string body = "") {
  HttpRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Body = std::move(body);
  return r;
}

HttpRequest Get(std::string url) { return Req("GET", std::move(url)); }

std::vector<std::string> HeaderNames(const Json& echo) {
  std::vector<std::string> names;
  // Each header is a pair of name and value in a list, so the spelling that was sent can be
  // checked.
  for (const auto& h : echo["headers"]) names.push_back(h[0].get<std::string>());
  return names;
}

TEST(CanonicalHeaderKeyTest, Forms) {
  // Each part between hyphens gets a capital first letter and lower case after it. A name with a
  // space is not a valid header name and comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-AMZ-DATE", "X-Amz-Date"}, {"etag", "Etag"},
      {"x-amz-content-sha256", "X-Amz-Content-Sha256"}, {"bad header", "bad header"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HttpHeadersTest, SetReplacesEveryFieldOfTheName) {
  HttpHeaders h;
  h.Add("A", "1");
  h.Add("b", "2");
  h.Add("a", "3");
  h.Set("A", "4");
  ASSERT_EQ(h.entries().size(), 2u);
  // Set matches without regard to case: it writes "4" where the first "A" stood and removes the
  // later "a", leaving "b" as the second entry.
  EXPECT_EQ(h.entries()[0], (HttpHeaders::Entry{"A", "4"}));
  EXPECT_EQ(h.Values("a"), std::vector<std::string>{"4"});
  h.Del("B");
  EXPECT_FALSE(h.Has("b"));
}

TEST_F(HttpTest, SendsMethodBodyAndHeadersAsGiven) {
  HttpClient client;
  HttpRequest req = Req("PUT", URL("/echo?x=1"), "payload");
  req.Headers.Add("x-lower-case", "v");
  auto w = client.Do(Context::Background(), req);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Status, 200);
  Json echo = Echo(*w);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["query"], "x=1");
  EXPECT_EQ(echo["body"], "payload");
  auto names = HeaderNames(echo);
  EXPECT_NE(std::find(names.begin(), names.end(), "x-lower-case"), names.end());
  // curl's own defaults that nobody asked for stay out of the request.
  for (const char* absent : {"Accept", "Content-Type", "Expect"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
  }
}

TEST_F(HttpTest, PostWithoutBodyAndStatusesAreAnswers) {
  HttpClient client;
  auto w = client.Do(Context::Background(), Req("POST", URL("/echo")));
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(Echo(*w)["method"], "POST");
  auto nf = client.Do(Context::Background(), Req("GET", URL("/status/404")));
  // A 404 is a completed exchange, so it comes back as a value and the caller has to look at
  // Status; errors are for exchanges that failed.
  ASSERT_TRUE(nf.has_value()) << nf.error().message();
  EXPECT_EQ(nf->Status, 404);
  EXPECT_EQ(nf->Headers.Get("content-type"), "application/json");
}

TEST_F(HttpTest, StreamsTheBodyAsItArrives) {
  HttpClient client;
  auto resp = client.Send(Context::Background(), Get(URL("/stream/s1")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // The second piece is sent only after the first has been read here and the stream is released.
  auto first = (*resp)->ReadChunk();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "first\n");
  // A separate client, so that the releasing request does not depend on the one whose transfer is
  // still open.
  HttpClient other;
  ASSERT_TRUE(other.Do(Context::Background(), Get(URL("/release/s1"))).has_value());
  // ReadAll returns only what ReadChunk has not handed out already.
  auto rest = (*resp)->ReadAll();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, "second\n");
}

TEST_F(HttpTest, ReadAllStopsAtTheLimit) {
  HttpClient client;
  auto resp = client.Send(Context::Background(), Get(URL("/big/3000000")));
  ASSERT_TRUE(resp.has_value());
  // Such an uneven limit is unlikely to fall on the edge of a received piece, so the last piece
  // has to be cut. Stopping at the limit is not an error.
  auto body = (*resp)->ReadAll(1000001);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(body->size(), 1000001u);
}

TEST_F(HttpTest, CancelInterruptsABlockedTransfer) {
  // A cancellation can strike while Send waits for the headers or later while the body is read;
  // both must end with the context's error.
  struct Case {
    const char* path;
    bool before_headers;
  };
  for (const Case& c : {Case{"/hang", false}, Case{"/hang-headers", true}}) {
    SCOPED_TRACE(c.path);
    HttpClient client;
    Context ctx = Context::WithCancel(Context::Background());
    // Joins when it goes out of scope. Declared after the client and the context, it is destroyed
    // before them.
    std::jthread canceller;
    if (c.before_headers) {
      // The context is captured by copy, and cancelling the copy ends the transfer that was given
      // the original.
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.Cancel();
      });
      auto resp = client.Send(ctx, Get(URL(c.path)));
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(resp.error().Is(kCanceled)) << resp.error().message();
      EXPECT_NE(resp.error().message().find("context canceled"), std::string::npos);
      continue;
    }
    auto resp = client.Send(ctx, Get(URL(c.path)));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    // Started only once the headers are in, so the cancellation meets ReadAll and not Send.
    canceller = std::jthread([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    auto body = (*resp)->ReadAll();
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().Is(kCanceled)) << body.error().message();
  }
}

TEST_F(HttpTest, TotalTimeOutEndsTheRequest) {
  HttpClientOptions opts;
  opts.Timeout = std::chrono::milliseconds(300);
  HttpClient client(opts);
  auto w = client.Do(Context::Background(), Get(URL("/hang-headers")));
  ASSERT_FALSE(w.has_value());
  // The context here has no deadline, so the message comes from the client's own time limit.
  EXPECT_NE(w.error().message().find("timed out"), std::string::npos) << w.error().message();
}

TEST_F(HttpTest, RedirectsFollowedOrRefused) {
  HttpClient follow;
  auto w = follow.Do(Context::Background(), Get(URL("/redirect")));
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Status, 200);
  EXPECT_EQ(Echo(*w)["path"], "/echo");

  HttpClientOptions opts;
  // With this set a redirect becomes an error with its own identity, and not an answer with a 3xx
  // status.
  opts.RefuseRedirects = true;
  HttpClient refuse(opts);
  auto r = refuse.Do(Context::Background(), Get(URL("/redirect")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kRedirectRefused)) << r.error().message();
}

TEST_F(HttpTest, ConnectionIsReused) {
  HttpClient client;
  auto a = client.Do(Context::Background(), Get(URL("/echo")));
  auto b = client.Do(Context::Background(), Get(URL("/echo")));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The same client port on the server's side means the same socket; a second connection kept
  // alongside the first would have another port.
  EXPECT_EQ(Echo(*a)["client_port"], Echo(*b)["client_port"]);
}

TEST_F(HttpTest, TransportErrorNamesTheRequest) {
  HttpClient client;
  // Nothing listens on port 1 of the loopback interface.
  auto w = client.Do(Context::Background(), Req("POST", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message().starts_with("POST \"http://127.0.0.1:1/x\": ")) << w.error().message();
}

TEST(HttpsTest, ExtraCertificatesFromSslCertFile) {
  testing::TempDir dir;
  auto server = FixtureProcess::Start({"python3", FixturePath("loopback_server.py"), "--tls", dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string url = (*server)->URL("https") + "/echo";
  {
    // Removes any value from the surrounding environment, which could otherwise change the outcome
    // of this half.
    testing::ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
    HttpClient client;
    auto w = client.Do(Context::Background(), Get(url));
    ASSERT_FALSE(w.has_value()) << "a self-signed certificate must not be trusted by default";
  }
  testing::ScopedEnv env("SSL_CERT_FILE", dir.Join("cert.pem"));
  // A new client, made after the variable is set, so the test does not depend on when a client
  // reads it.
  HttpClient client;
  auto w = client.Do(Context::Background(), Get(url));
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Status, 200);
}

}  // namespace
}  // namespace skarnolith::platform
