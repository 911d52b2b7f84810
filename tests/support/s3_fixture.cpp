/*
 * Starts an S3 server as a child process and steers it over HTTP. Failure injection, page size,
 * the request log and the reset all go through Control, which sends one request to a /__fixture/
 * path and waits for the answer. SharedS3Fixture holds one server per process, so injected
 * failures and records carry over between tests until they are used up or reset.
 */
#include "support/s3_fixture.h"

#include <atomic>

#include "platform/http.h"
#include "platform/random.h"

namespace skarnolith::testing {

platform::Result<std::unique_ptr<S3Fixture>> S3Fixture::Start() {
  std::unique_ptr<S3Fixture> f(new S3Fixture());
  auto p = FixtureProcess::Start({"python3", FixturePath("s3_server.py"), "--bucket", kBucket});
  if (!p) return platform::Fail(p.error());
  f->proc_ = std::move(*p);
  return f;
}

platform::Json S3Fixture::Control(const std::string& method, const std::string& path) const {
  platform::HttpClient client;
  platform::HttpRequest req;
  req.Method = method;
  req.URL = URL() + path;
  auto w = client.Do(platform::Context::Background(), req);
  // A failed request yields a null value. With exceptions turned off, an unparsable body yields a
  // discarded value instead of a throw.
  if (!w) return platform::Json();
  return platform::Json::parse(w->Body, nullptr, false);
}

void S3Fixture::Fail(int status, int count, const std::string& method) const {
  // Fail(503, 2, "PUT") posts "status=503&count=2&method=PUT"; an empty method leaves that
  // parameter out.
  std::string q = "/__fixture/fail?status=" + std::to_string(status) + "&count=" + std::to_string(count);
  if (!method.empty()) q += "&method=" + method;
  Control("POST", q);
}

void S3Fixture::FailAfterServing(int status, int count, const std::string& method, const std::string& match) const {
  Control("POST", "/__fixture/fail?status=" + std::to_string(status) + "&count=" + std::to_string(count) +
                      "&method=" + method + "&match=" + match + "&after=1");
}

void S3Fixture::PageSize(int size) const { Control("POST", "/__fixture/page?size=" + std::to_string(size)); }

platform::Json S3Fixture::Requests() const { return Control("GET", "/__fixture/requests"); }

void S3Fixture::Reset() const { Control("POST", "/__fixture/reset"); }

S3Fixture* SharedS3Fixture(std::string* error) {
  // Filled by the initializer below, which runs once, so a failed start is remembered and not
  // tried again.
  static std::string failure;
  static std::unique_ptr<S3Fixture> shared = [] {
    auto f = S3Fixture::Start();
    if (!f) {
      failure = f.error().message();
      return std::unique_ptr<S3Fixture>();
    }
    return std::move(*f);
  }();
  if (error != nullptr) *error = failure;
  return shared.get();
}

std::string UniquePrefix(const std::string& name) { return name + "-" + platform::RandomHex(6); }

}  // namespace skarnolith::testing
