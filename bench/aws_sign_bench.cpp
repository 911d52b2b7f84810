// Signing one Bedrock-shaped request with SigV4, and retrieving credentials from a warm cache, each beside a
// simpler operation as its baseline.
#include <benchmark/benchmark.h>

#include "aws/credentials.h"
#include "aws/sigv4.h"
#include "platform/crypto.h"

namespace {

using namespace skarnolith;

aws::Credentials Creds() {
  aws::Credentials c;
  c.AccessKeyID = "ASIAEXAMPLEEXAMPLE01";
  c.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  c.SessionToken = std::string(600, 'T');
  c.Expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  return c;
}

platform::HttpRequest BedrockRequest(const std::string& body) {
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = "https://bedrock-runtime.us-east-1.amazonaws.com/model/global.anthropic.claude-opus-4-6-v1/converse";
  req.Headers.Set("Content-Type", "application/json");
  req.Body = body;
  return req;
}

// Hash of a 4 KiB body, then the signature (what every model call pays).
void BM_SignBedrockRequest(benchmark::State& state) {
  const std::string body(4096, 'x');
  const aws::Credentials creds = Creds();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    platform::HttpRequest req = BedrockRequest(body);
    auto r = aws::SignHTTP(req, creds, platform::Sha256Hex(req.Body), "bedrock", "us-east-1", now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SignBedrockRequest);

// Baseline: only building the request and hashing its body.
void BM_HashBodyOnly(benchmark::State& state) {
  const std::string body(4096, 'x');
  for (auto _ : state) {
    platform::HttpRequest req = BedrockRequest(body);
    benchmark::DoNotOptimize(platform::Sha256Hex(req.Body));
  }
}
BENCHMARK(BM_HashBodyOnly);

void BM_CachedCredentials(benchmark::State& state) {
  static aws::CredentialsCache* cache = nullptr;
  if (state.thread_index() == 0) {
    cache = new aws::CredentialsCache(std::make_shared<aws::StaticCredentialsProvider>(Creds()));
    (void)cache->Retrieve(platform::Context::Background());
  }
  const auto ctx = platform::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(cache->Retrieve(ctx));
  if (state.thread_index() == 0) {
    delete cache;
    cache = nullptr;
  }
}
BENCHMARK(BM_CachedCredentials)->Threads(1)->Threads(2);

// Baseline: a static provider, which only copies the credentials.
void BM_StaticCredentials(benchmark::State& state) {
  aws::StaticCredentialsProvider p(Creds());
  const auto ctx = platform::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(p.Retrieve(ctx));
}
BENCHMARK(BM_StaticCredentials);

}  // namespace

BENCHMARK_MAIN();
