// The object store on S3: one repository under a key prefix of a bucket. Immutable after New; every call goes to
// S3, and references change only through conditional writes.
#pragma once

#include <memory>
#include <string>

#include "aws/s3.h"
#include "morrowfen/store/store.h"

namespace morrowfen::store::s3 {

class Store : public ReceiveStore, public ObjectCreator, public PieceCreator {
 public:
  // Objects larger than this are uploaded in parts of kPartBytes.
  static constexpr size_t kMultipartBytes = size_t{32} << 20;
  static constexpr size_t kPartBytes = size_t{8} << 20;

  // Errors: "S3 client is required", "S3 bucket is required", "S3 prefix: <reason>".
  static Result<std::shared_ptr<Store>> New(std::shared_ptr<skarnolith::aws::S3Client> client, std::string_view bucket,
                                            std::string_view prefix);

  Result<std::vector<std::string>> List(const Context& ctx, std::string_view dir) override;
  Result<std::string> Read(const Context& ctx, std::string_view path) override;
  Result<std::string> ReadRange(const Context& ctx, std::string_view path, uint64_t offset,
                                uint64_t length) override;
  Status Write(const Context& ctx, std::string_view path, std::string_view data) override;
  Status Delete(const Context& ctx, std::string_view path) override;
  Result<RefMap> ListRefs(const Context& ctx) override;
  Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                           std::string_view new_id) override;
  // A ref's key (the prefix, "/" and the name) must fit S3's 1,024 bytes.
  size_t MaxRefNameBytes() const override;
  // Create-only: an existing object is kept and counts as success, so stored history is never replaced.
  Status Create(const Context& ctx, std::string_view path, std::string_view data) override;
  // The same for a file read in pieces: a large one goes up in parts, a few at once, each read as it is sent.
  Status CreateFromPieces(const Context& ctx, std::string_view path, uint64_t size, const PieceReader& read) override;
  // Replaces the object at path with data only if its existence (and, when it exists, its bytes) still match.
  Status CompareAndSwap(const Context& ctx, std::string_view path, const ExpectedState& expected,
                        std::string_view data);

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }
  // The S3 key of a path (validated).
  Result<std::string> ObjectName(std::string_view path, bool allow_directory = false) const;

 private:
  Store(std::shared_ptr<skarnolith::aws::S3Client> client, std::string bucket, std::string prefix)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}
  Error AccessError(std::string_view op, std::string_view key, const Error& cause) const;
  // A large object in parts, a few at once, so that no more than those parts are held in memory twice.
  Status PutLarge(const Context& ctx, const std::string& key, uint64_t size, const PieceReader& read);
  // The ref's value as it stands (loose first, then packed-refs), empty when it does not exist.
  Result<std::string> RefValue(const Context& ctx, std::string_view ref);

  std::shared_ptr<skarnolith::aws::S3Client> client_;
  std::string bucket_;
  std::string prefix_;
};

}  // namespace morrowfen::store::s3
