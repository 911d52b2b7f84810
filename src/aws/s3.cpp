#include "aws/s3.h"

namespace skarnolith::aws {

using platform::Fail;

S3Client::S3Client(S3ClientOptions opts) : opts_(std::move(opts)) {
  http_ = opts_.Http ? opts_.Http : std::make_shared<platform::HttpClient>();
}
S3Client::~S3Client() = default;

Result<GetObjectOutput> S3Client::GetObject(const Context&, const GetObjectInput&) { return Fail("not built yet"); }
Result<PutObjectOutput> S3Client::PutObject(const Context&, const PutObjectInput&) { return Fail("not built yet"); }
Status S3Client::DeleteObject(const Context&, const DeleteObjectInput&) { return Fail("not built yet"); }
Result<ListObjectsV2Output> S3Client::ListObjectsV2(const Context&, const ListObjectsV2Input&) {
  return Fail("not built yet");
}

}  // namespace skarnolith::aws
