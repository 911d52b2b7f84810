/*
 * Gives AWS tests an environment of their own and a child server that answers AWS calls on
 * loopback. IsolatedAwsEnv changes variables only through Set, which stacks one scoped entry per
 * change; Apply stacks the server's addresses on top of the cleared state. AwsFixture::Start hands
 * its temporary directory to the script and reads two ports from the first line printed, and the
 * URLs, Env and Get all build on those ports. SharedAwsFixture keeps one instance for the whole
 * process.
 */
#include "support/aws_fixture.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/http.h"

extern char** environ;

namespace skarnolith::testing {

IsolatedAwsEnv::IsolatedAwsEnv() {
  // Names are gathered before any is unset, because changing the environment can shift the environ
  // array while it is being walked.
  std::vector<std::string> unset;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string name(*e, std::strchr(*e, '=') - *e);
    if (name.starts_with("AWS_")) unset.push_back(name);
  }
  // These entries must come first. If AWS_CONFIG_FILE was "/u", this one saves "/u" and the one
  // below saves "unset"; undoing them in reverse ends with "/u" again.
  for (const auto& name : unset) Set(name, std::nullopt);
  Set("HOME", dir_.path());
  Set("AWS_CONFIG_FILE", dir_.Join(".aws/config"));
  Set("AWS_SHARED_CREDENTIALS_FILE", dir_.Join(".aws/credentials"));
  Set("AWS_EC2_METADATA_DISABLED", "true");
  // This name lacks the AWS_ prefix, so the loop above does not catch it.
  Set("SSL_CERT_FILE", std::nullopt);
}

IsolatedAwsEnv::~IsolatedAwsEnv() {
  // Newest first, so that a variable set twice ends with its value from before the scope.
  while (!vars_.empty()) vars_.pop_back();
}

void IsolatedAwsEnv::WriteConfig(const std::string& text) const { dir_.Write(".aws/config", text); }
void IsolatedAwsEnv::WriteCredentials(const std::string& text) const { dir_.Write(".aws/credentials", text); }

void IsolatedAwsEnv::Set(const std::string& name, std::optional<std::string> value) {
  vars_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

platform::Result<std::unique_ptr<AwsFixture>> AwsFixture::Start(const std::vector<std::string>& keys,
                                                                const std::vector<std::string>& extra_args) {
  std::unique_ptr<AwsFixture> f(new AwsFixture());
  std::vector<std::string> argv = {"python3", FixturePath("aws_fixture.py"), "--tls", f->dir_.path()};
  for (const auto& k : keys) {
    argv.push_back("--key");
    argv.push_back(k);
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto p = FixtureProcess::Start(argv);
  if (!p) return platform::Fail(p.error());
  // dir_ is declared before proc_, so on destruction the process stops before its directory is
  // removed.
  f->proc_ = std::move(*p);
  // "40001 40002" gives sts_port_ 40002. The first number is read only to step past it, since
  // proc_ already holds it as its port. If either number is absent, sts_port_ ends as 0 and the
  // start fails.
  std::istringstream line(f->proc_->first_line());
  int https = 0;
  line >> https >> f->sts_port_;
  if (f->sts_port_ == 0) return platform::Fail("aws fixture did not announce its STS port");
  return f;
}

std::string AwsFixture::HttpsURL() const { return proc_->URL("https"); }
std::string AwsFixture::StsURL() const { return "http://127.0.0.1:" + std::to_string(sts_port_); }

std::vector<std::string> AwsFixture::Env() const {
  return {"SSL_CERT_FILE=" + CertFile(), "AWS_ENDPOINT_URL_STS=" + StsURL(),
          "AWS_ENDPOINT_URL_BEDROCK_RUNTIME=" + HttpsURL(), "AWS_ENDPOINT_URL_SSO=" + HttpsURL()};
}

void AwsFixture::Apply(IsolatedAwsEnv& env) const {
  for (const auto& e : Env()) {
    // Splitting at the first '=' keeps any later '=' inside the value.
    size_t eq = e.find('=');
    env.Set(e.substr(0, eq), e.substr(eq + 1));
  }
}

platform::Json AwsFixture::Get(const std::string& path, const std::string& method) const {
  // The fixture's own certificate is trusted for this call whatever the caller's environment says.
  ScopedEnv cert("SSL_CERT_FILE", CertFile());
  platform::HttpClient client;
  platform::HttpRequest req;
  req.Method = method;
  req.URL = HttpsURL() + path;
  auto w = client.Do(platform::Context::Background(), req);
  // Transport errors and unparsable bodies both come back under "fixture_error", so a failing test
  // shows the reason in the JSON it compares.
  if (!w) return platform::Json::object({{"fixture_error", w.error().message()}});
  auto j = platform::ParseJSON(w->Body);
  return j ? *j : platform::Json::object({{"fixture_error", w->Body}});
}

platform::Json AwsFixture::Requests() const { return Get("/__fixture/requests"); }
platform::Json AwsFixture::StsCalls() const { return Get("/__fixture/sts"); }
void AwsFixture::Reset() const { Get("/__fixture/reset", "POST"); }

AwsFixture* SharedAwsFixture(std::string* error) {
  // Must be declared before shared, whose initializer writes to it. That initializer runs once, so
  // a failed start is not retried and later calls get the same null and message.
  static std::string failure;
  static std::unique_ptr<AwsFixture> shared = [] {
    auto f = AwsFixture::Start({"AKIDBASE:base-secret", "AKIDSTATIC:static-secret", "AKIDPROFILE:profile-secret",
                                "AKIDCLI:cli-secret"});
    if (!f) {
      failure = f.error().message();
      return std::unique_ptr<AwsFixture>();
    }
    return std::move(*f);
  }();
  if (error != nullptr) *error = failure;
  return shared.get();
}

}  // namespace skarnolith::testing
