// An S3 client for the moto fixture: fixed test keys, quick retries.
#pragma once

#include <memory>

#include "aws/s3.h"
#include "support/s3_fixture.h"

namespace morrowfen::testing {

inline std::shared_ptr<skarnolith::aws::S3Client> FixtureClient(const skarnolith::testing::S3Fixture& f,
                                                                 int max_attempts = 4) {
  skarnolith::aws::S3ClientOptions o;
  o.Region = "us-east-1";
  o.Endpoint = f.URL();
  skarnolith::aws::Credentials c;
  c.AccessKeyID = "AKIDTEST";
  // The S3 store test searches an error message for this same text, so the two literals have to
  // change together.
  c.SecretAccessKey = "test-secret";
  o.Credentials = std::make_shared<skarnolith::aws::StaticCredentialsProvider>(c);
  // Counts the first try too: with 4, two injected 503 answers end in a successful third request,
  // while four injected 500 answers use up the budget.
  o.MaxAttempts = max_attempts;
  o.BackoffBase = std::chrono::milliseconds(1);
  o.BackoffMax = std::chrono::milliseconds(5);
  return std::make_shared<skarnolith::aws::S3Client>(std::move(o));
}

}  // namespace morrowfen::testing
