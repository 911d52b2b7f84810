// Moto's S3 on loopback for the object-store tests (tests/fixtures/s3_server.py): one server per test process,
// buckets made at start, failures injected on request, S3 requests recorded.
#pragma once

#include <memory>
#include <string>

#include "platform/json.h"
#include "support/fixture_process.h"

namespace skarnolith::testing {

class S3Fixture {
 public:
  static constexpr const char* kBucket = "test-bucket";

  static platform::Result<std::unique_ptr<S3Fixture>> Start();
  std::string URL() const { return proc_->URL(); }
  // The next count S3 requests (of that method only, when given) are answered with status.
  void Fail(int status, int count, const std::string& method = "") const;
  // The next count requests of that method whose path contains match (plain text, no "&") are carried out, then
  // answered with status: the caller sees a failure where the request succeeded.
  void FailAfterServing(int status, int count, const std::string& method, const std::string& match) const;
  // Listings answer at most size keys per page (0: the server's own page size).
  void PageSize(int size) const;
  // [[method, path, query, {header: value}], ...] since the last Reset.
  platform::Json Requests() const;
  void Reset() const;

 private:
  platform::Json Control(const std::string& method, const std::string& path) const;
  std::unique_ptr<FixtureProcess> proc_;
};

// The fixture shared by a test process; null (with the reason in *error) when it cannot start.
S3Fixture* SharedS3Fixture(std::string* error);

// A fresh key prefix per call, so that tests sharing the bucket do not see each other.
std::string UniquePrefix(const std::string& name);

}  // namespace skarnolith::testing
