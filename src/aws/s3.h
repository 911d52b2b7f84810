// The S3 client (REST, XML answers): GetObject (whole or a byte range), conditional PutObject and DeleteObject, and
// paginated ListObjectsV2. Path-style addressing with an endpoint override (or a bucket name that cannot be a host
// name), virtual-host style otherwise. Connections are reused, requests in flight are bounded, and throttling and
// 5xx answers are retried with backoff; a failed precondition never is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/credentials.h"
#include "aws/endpoints.h"
#include "platform/http.h"


namespace skarnolith::aws {

// Identities of S3 failures; the error text carries the operation, the HTTP status and S3's code and message.
// Not found: 404 and the codes "NotFound", "NoSuchKey", "NoSuchBucket".
inline constexpr platform::ErrorId kS3NotFound{"s3 not found"};
// A conditional request lost: "PreconditionFailed" (412), the condition did not hold.
inline constexpr platform::ErrorId kS3PreconditionFailed{"s3 precondition failed"};
// "ConditionalRequestConflict" (409): another conditional write of the same key was under way, so this one was
// neither applied nor judged; asking again settles it (PutObjectInput::RetryConflict).
inline constexpr platform::ErrorId kS3ConditionalConflict{"s3 conditional request conflict"};

struct S3ClientOptions {
  std::string Region = "us-east-1";
  ProviderPtr Credentials;                          // required
  std::shared_ptr<platform::HttpClient> Http;       // null: a client of its own
  // Scheme and host (no trailing "/") used instead of the resolved endpoint, with path-style addressing; empty:
  // ResolveEndpoint("s3", Region), which honours AWS_ENDPOINT_URL_S3 and AWS_ENDPOINT_URL.
  std::string Endpoint{};
  int MaxInFlight = 16;                             // requests at once over all callers
  int MaxAttempts = 4;                              // first try included
  std::chrono::milliseconds BackoffBase{100};       // doubled per retry (with jitter), capped at BackoffMax
  std::chrono::milliseconds BackoffMax{2000};
};

struct GetObjectInput {
  std::string Bucket{};
  std::string Key{};
  // A byte range [RangeStart, RangeStart + RangeLength); RangeLength 0 with a start means "to the end".
  std::optional<uint64_t> RangeStart{};
  uint64_t RangeLength = 0;
  size_t MaxBytes = SIZE_MAX;  // a larger body fails with "... exceeds N bytes"
};

struct GetObjectOutput {
  std::string Body{};
  std::string ETag{};  // as S3 sent it, quotes included
};

struct PutObjectInput {
  std::string Bucket{};
  std::string Key{};
  std::string Body{};
  std::string IfMatch{};      // an entity tag, or empty
  std::string IfNoneMatch{};  // "*" to create only, or empty
  std::string ContentType = "application/octet-stream";
  // A 409 ConditionalRequestConflict is asked again under the client's retry policy, like throttling, instead of
  // failing at once: right for a create whose outcome either way is what the caller wants.
  bool RetryConflict = false;
};

struct PutObjectOutput {
  std::string ETag{};
};

struct DeleteObjectInput {
  std::string Bucket{};
  std::string Key{};
  std::string IfMatch{};  // an entity tag, or empty
};

struct ListObjectsV2Input {
  std::string Bucket{};
  std::string Prefix{};
  std::string Delimiter{};
  std::string ContinuationToken{};
  int MaxKeys = 0;  // 0: the service's default (1000)
};

struct S3ObjectSummary {
  std::string Key{};
  uint64_t Size = 0;
  std::string ETag{};
};

struct ListObjectsV2Output {
  std::vector<S3ObjectSummary> Contents{};
  std::vector<std::string> CommonPrefixes{};
  bool IsTruncated = false;
  std::string NextContinuationToken{};
};

// A multipart upload: created, filled with parts (numbered from 1, each but the last at least 5 MiB), completed
// or aborted.
struct MultipartPart {
  int Number = 0;
  std::string ETag{};
};

class S3Client {
 public:
  explicit S3Client(S3ClientOptions opts);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // A range that starts at or past the end answers an empty body.
  Result<GetObjectOutput> GetObject(const Context& ctx, const GetObjectInput& in);
  Result<PutObjectOutput> PutObject(const Context& ctx, const PutObjectInput& in);
  // Deleting a missing key succeeds (as S3 answers it) unless IfMatch is set.
  Status DeleteObject(const Context& ctx, const DeleteObjectInput& in);
  // One page; follow NextContinuationToken while IsTruncated.
  Result<ListObjectsV2Output> ListObjectsV2(const Context& ctx, const ListObjectsV2Input& in);
  // The upload id of a new multipart upload of bucket/key.
  Result<std::string> CreateMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key);
  // One part; its entity tag.
  Result<std::string> UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& uploadId, int number, std::string_view body);
  // Joins the parts (in number order) into the object.
  Status CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& uploadId, const std::vector<MultipartPart>& parts);
  Status AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& uploadId);

  const S3ClientOptions& options() const { return opts_; }

  struct Request;

 private:
  Result<platform::HttpClient::Whole> Send(const Context& ctx, const Request& r);
  Status Acquire(const Context& ctx);
  void Release();

  S3ClientOptions opts_;
  std::shared_ptr<platform::HttpClient> http_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
};

// The URL of a key: path-style ("<endpoint>/<bucket>/<key>") for an overridden endpoint or a bucket name that
// cannot be a host name under TLS, virtual-host style ("https://<bucket>.<endpoint host>/<key>") otherwise. The key
// is escaped as S3 signs it ("/" kept).
std::string S3ObjectURL(const Endpoint& endpoint, std::string_view bucket, std::string_view key);

// Parses a ListObjectsV2 answer (exposed for tests and fuzzing).
Result<ListObjectsV2Output> ParseListObjectsV2(std::string_view xml);
// "Code: Message" of an S3 error answer, or an empty code when the body is not one.
struct S3ErrorBody {
  std::string Code{};
  std::string Message{};
};
S3ErrorBody ParseS3Error(std::string_view xml);

}  // namespace skarnolith::aws
