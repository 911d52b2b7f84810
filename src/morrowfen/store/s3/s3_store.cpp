/*
 * Maps repository paths to keys below one bucket prefix and carries out reads, listings, writes
 * and ref updates as S3 requests. The path operations build their key with ObjectName, which
 * validates the path first, and put the operation and key into the errors they pass on.
 * Conditional updates read the object with readCurrent, compare it, and hand the same ETag to the
 * write, so that S3 itself refuses the write when the object changed in between. Bodies above
 * kMultipartBytes go through PutLarge instead of a single put.
 */
#include "morrowfen/store/s3/s3_store.h"

#include <algorithm>

#include "morrowfen/store/packed_refs.h"
#include "morrowfen/store/parallel.h"
#include "platform/strings.h"

namespace morrowfen::store::s3 {

namespace sp = skarnolith::platform;
namespace aws = skarnolith::aws;

namespace {

constexpr size_t kMaxKeyBytes = 1024;  // S3's limit for an object key

// Covers only the two answers about the condition itself; callers that also count "not found" as a
// lost write test for it separately.
bool isConflictAnswer(const Error& e) { return e.Is(aws::kS3PreconditionFailed) || e.Is(aws::kS3ConditionalConflict); }

// The current state of one object as a conditional write needs it.
struct Current {
  bool exists = false;
  std::string data;
  std::string etag;
};

// Pieces of bytes already in memory.
PieceReader viewReader(std::string_view data) {
  // The reader holds a view, not a copy, so the bytes must outlive it. Write and Create use it
  // only while PutLarge runs, and PutLarge stays within the size it was given.
  return [data](uint64_t offset, size_t n) -> Result<std::string> { return std::string(data.substr(offset, n)); };
}

}  // namespace

Result<std::shared_ptr<Store>> Store::New(std::shared_ptr<aws::S3Client> client, std::string_view bucket,
                                          std::string_view prefix) {
  if (!client) return sp::Fail("S3 client is required");
  auto b = sp::TrimSpace(bucket);
  if (b.empty()) return sp::Fail("S3 bucket is required");
  // Slashes at both ends are dropped before validation, which would refuse a leading one:
  // "/team/repo/" becomes "team/repo", and "/" becomes the empty prefix, meaning the bucket's
  // root.
  auto p = sp::TrimSpace(prefix);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::string clean;
  if (!p.empty()) {
    auto v = ValidatePath(p, false);
    if (!v) return sp::Fail(v.error().Wrap("S3 prefix"));
    clean = std::move(*v);
  }
  return std::shared_ptr<Store>(new Store(std::move(client), std::string(b), std::move(clean)));
}

Result<std::string> Store::ObjectName(std::string_view path, bool allow_directory) const {
  auto clean = ValidatePath(path, allow_directory);
  if (!clean) return clean;
  if (prefix_.empty()) return clean;
  // The store root maps to the prefix without a trailing slash; List adds the slash itself.
  if (clean->empty()) return prefix_;
  return prefix_ + "/" + *clean;
}

Error Store::AccessError(std::string_view op, std::string_view key, const Error& cause) const {
  return cause.Wrap(fmt::format("{} s3://{}/{}", op, bucket_, key));
}

Result<std::string> Store::Read(const Context& ctx, std::string_view path) { return ReadRange(ctx, path, 0, 0); }

Result<std::string> Store::ReadRange(const Context& ctx, std::string_view path, uint64_t offset, uint64_t length) {
  if (auto st = ctx.Check(); !st) return sp::Fail(st.error());
  auto key = ObjectName(path);
  if (!key) return sp::Fail(key.error());
  aws::GetObjectInput in{.Bucket = bucket_, .Key = *key};
  // Offset 0 with length 0 means the whole object and is sent without a range, so Read also works
  // on an empty object, for which S3 cannot satisfy a range.
  if (offset > 0 || length > 0) {
    in.RangeStart = offset;
    in.RangeLength = length;
  }
  auto out = client_->GetObject(ctx, in);
  if (!out) {
    // S3's own "not found" becomes the store's ErrNotFound, which ReadRefs relies on to skip refs
    // deleted since the listing and to accept a missing packed-refs.
    if (out.error().Is(aws::kS3NotFound)) return sp::Fail(NotFoundError());
    return sp::Fail(AccessError("read", *key, out.error()));
  }
  return std::move(out->Body);
}

Result<std::vector<std::string>> Store::List(const Context& ctx, std::string_view dir) {
  if (auto st = ctx.Check(); !st) return sp::Fail(st.error());
  auto key = ObjectName(dir, true);
  if (!key) return sp::Fail(key.error());
  std::string list_prefix = *key;
  // S3 matches prefixes as plain text: without the closing slash, "refs/heads" would also list
  // "refs/heads-old/x".
  if (!list_prefix.empty() && !list_prefix.ends_with('/')) list_prefix += '/';
  const std::string strip = prefix_.empty() ? std::string() : prefix_ + "/";
  std::vector<std::string> names;
  aws::ListObjectsV2Input in{.Bucket = bucket_, .Prefix = list_prefix};
  for (;;) {
    auto page = client_->ListObjectsV2(ctx, in);
    if (!page) return sp::Fail(AccessError("list", list_prefix, page.error()));
    for (auto& obj : page->Contents) {
      std::string_view name = obj.Key;
      // Names are returned relative to the store root, so that they can be passed back to Read,
      // which puts the prefix in front again.
      if (!strip.empty() && name.starts_with(strip)) name.remove_prefix(strip.size());
      if (name.empty() || name.ends_with('/')) continue;  // folder markers
      names.emplace_back(name);
    }
    if (!page->IsTruncated || page->NextContinuationToken.empty()) break;
    in.ContinuationToken = std::move(page->NextContinuationToken);
  }
  // Reader promises ascending byte order; sorting here keeps that promise whatever order the pages
  // bring.
  std::sort(names.begin(), names.end());
  return names;
}

Status Store::PutLarge(const Context& ctx, const std::string& key, uint64_t size, const PieceReader& read) {
  auto id = client_->CreateMultipartUpload(ctx, bucket_, key);
  if (!id) return sp::Fail(AccessError("write", key, id.error()));
  // Rounds up, so that a remainder gets its own part: 33 MiB gives five parts, four of 8 MiB and
  // one of 1 MiB.
  const size_t n = (size + kPartBytes - 1) / kPartBytes;
  // Sized before the uploads start: each task fills only its own slot, so the tasks need no lock,
  // and the list is in part order, as S3 requires for completion, whatever order the uploads
  // finish in.
  std::vector<aws::MultipartPart> parts(n);
  auto st = ParallelFor(n, 4, [&](size_t i) -> Status {
    const uint64_t at = i * uint64_t{kPartBytes};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPartBytes, size - at));
    auto piece = read(at, want);
    if (!piece) return sp::Fail(piece.error());
    // A piece of another length than planned would shift or cut the object's content, so the
    // upload stops instead of completing.
    if (piece->size() != want) return sp::Fail("short read of part {}: {} of {} bytes", i + 1, piece->size(), want);
    auto etag = client_->UploadPart(ctx, bucket_, key, *id, static_cast<int>(i + 1), *piece);
    if (!etag) return sp::Fail(etag.error());
    parts[i] = {static_cast<int>(i + 1), std::move(*etag)};
    return sp::kOk;
  });
  if (st) st = client_->CompleteMultipartUpload(ctx, bucket_, key, *id, parts);
  // The object appears under its key only on completion. After a failure the upload is aborted,
  // because S3 otherwise keeps the parts already sent; the abort's own result is dropped in favour
  // of the first error.
  if (!st) {
    (void)client_->AbortMultipartUpload(ctx, bucket_, key, *id);
    return sp::Fail(AccessError("write", key, st.error()));
  }
  return sp::kOk;
}

Status Store::Write(const Context& ctx, std::string_view path, std::string_view data) {
  if (auto st = ctx.Check(); !st) return st;
  auto key = ObjectName(path);
  if (!key) return sp::Fail(key.error());
  // Exactly 32 MiB still goes up as a single put; one byte more takes the multipart way.
  if (data.size() > kMultipartBytes) return PutLarge(ctx, *key, data.size(), viewReader(data));
  auto out = client_->PutObject(ctx, {.Bucket = bucket_, .Key = *key, .Body = std::string(data)});
  if (!out) return sp::Fail(AccessError("write", *key, out.error()));
  return sp::kOk;
}

Status Store::Delete(const Context& ctx, std::string_view path) {
  if (auto st = ctx.Check(); !st) return st;
  auto key = ObjectName(path);
  if (!key) return sp::Fail(key.error());
  auto st = client_->DeleteObject(ctx, {.Bucket = bucket_, .Key = *key});
  // A missing object is the state the caller wants, so deleting twice succeeds.
  if (!st && !st.error().Is(aws::kS3NotFound)) return sp::Fail(AccessError("delete", *key, st.error()));
  return sp::kOk;
}

Result<RefMap> Store::ListRefs(const Context& ctx) { return ReadRefs(ctx, *this); }

namespace {

// A missing object is a valid state here, not an error. Body and ETag come from one answer and so
// describe the same version. Errors are returned without operation or key, which the caller adds
// if it reports them.
Result<Current> readCurrent(const Context& ctx, aws::S3Client& client, const std::string& bucket,
                            const std::string& key) {
  auto out = client.GetObject(ctx, {.Bucket = bucket, .Key = key});
  if (!out) {
    if (out.error().Is(aws::kS3NotFound)) return Current{};
    return sp::Fail(out.error());
  }
  return Current{true, std::move(out->Body), std::move(out->ETag)};
}

// The conditional write of new bytes over the state read before.
Status conditionalPut(const Context& ctx, aws::S3Client& client, const std::string& bucket, const std::string& key,
                      const Current& cur, std::string body) {
  aws::PutObjectInput in{.Bucket = bucket, .Key = key, .Body = std::move(body)};
  // If-Match lets the write through only over the version that was read; If-None-Match "*" only
  // while no object has the key.
  if (cur.exists) {
    in.IfMatch = cur.etag;
  } else {
    in.IfNoneMatch = "*";
  }
  auto out = client.PutObject(ctx, in);
  if (out) return sp::kOk;
  return sp::Fail(out.error());
}

}  // namespace

Status Store::CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                                std::string_view new_id) {
  if (auto st = ctx.Check(); !st) return st;
  if (auto st = ValidateRefUpdate(ref, old_id, new_id); !st) return st;
  auto key = ObjectName(ref);
  if (!key) return sp::Fail(key.error());
  // The result needs no check: the fixed name passes ValidatePath.
  auto pkey = ObjectName("packed-refs");
  auto loose = readCurrent(ctx, *client_, bucket_, *key);
  if (!loose) return sp::Fail(AccessError("read ref", *key, loose.error()));
  std::string current = loose->exists ? sp::TrimSpaceCopy(loose->data) : std::string();

  // A ref that only packed-refs holds has that value: it can be moved (by creating its own file) and deleted (by
  // dropping its line), and a deleted loose file must not let an older packed value come back.
  std::optional<Current> packed;
  std::optional<std::string> packed_value;
  const bool deleting = IsZeroOID(new_id);
  // Moving a ref that has a loose file needs no second request, since the loose value decides.
  if (!loose->exists || deleting) {
    auto p = readCurrent(ctx, *client_, bucket_, *pkey);
    if (!p) return sp::Fail(AccessError("read ref", *pkey, p.error()));
    if (p->exists) {
      packed_value = PackedRefValue(p->data, ref);
      packed = std::move(*p);
    }
  }
  if (!loose->exists && packed_value) current = *packed_value;

  const bool missing = current.empty();
  // An empty or zero old id matches only a ref that does not exist, so creating never overwrites.
  // An old id given for a missing ref is compared with the empty string and conflicts. Letter case
  // does not matter.
  if (!(IsZeroOID(old_id) && missing) && !sp::EqualFoldAscii(current, sp::TrimSpace(old_id))) {
    return sp::Fail(ConflictError());
  }

  // Empty for a deletion, which is also what RefValue returns for a ref that is gone, so settle
  // can compare the two directly.
  const std::string wanted = deleting ? std::string() : sp::AsciiLower(sp::TrimSpace(new_id));
  // A lost conditional write is a conflict, unless the ref already holds what this update wanted: the S3 client
  // sends a write again after a server error, and when the first attempt had gone through, the second one finds
  // its own result and fails its precondition.
  auto settle = [&](const Error& e, std::string_view k) -> Status {
    // A conditional write that lost to a concurrent delete is answered "not found": it lost all the same.
    if (!isConflictAnswer(e) && !e.Is(aws::kS3NotFound)) return sp::Fail(AccessError("update ref", k, e));
    auto now = RefValue(ctx, ref);
    // If this read fails, the outcome stays unknown and is reported as a conflict.
    if (now && *now == wanted) return sp::kOk;
    return sp::Fail(ConflictError());
  };

  if (deleting) {
    // The packed line goes before the loose file. Until the loose file is deleted it still decides
    // the value, so stopping between the two steps leaves the ref as it was; in the other order
    // the older packed value would show through.
    if (packed_value) {
      auto st = conditionalPut(ctx, *client_, bucket_, *pkey, *packed, WithoutPackedRef(packed->data, ref));
      if (!st) {
        if (!isConflictAnswer(st.error()) && !st.error().Is(aws::kS3NotFound)) {
          return sp::Fail(AccessError("update ref", *pkey, st.error()));
        }
        // Gone from packed-refs all the same (an earlier attempt of this write, or another delete): the loose
        // file is next.
        auto again = readCurrent(ctx, *client_, bucket_, *pkey);
        // The line can still be there when another writer changed packed-refs for a different ref.
        // The caller then gets a conflict, with the loose file untouched.
        if (!again || (again->exists && PackedRefValue(again->data, ref))) return sp::Fail(ConflictError());
      }
    }
    if (!loose->exists) return sp::kOk;
    // The ETag limits the deletion to the version compared above; a ref moved since then keeps its
    // new value.
    auto st = client_->DeleteObject(ctx, {.Bucket = bucket_, .Key = *key, .IfMatch = loose->etag});
    if (!st) return settle(st.error(), *key);
    return sp::kOk;
  }
  // When the value came from packed-refs, loose has exists == false, so this creates the loose
  // file and fails if another writer created one first. The packed line stays and is overridden by
  // the loose file.
  auto st = conditionalPut(ctx, *client_, bucket_, *key, *loose, wanted + "\n");
  if (!st) return settle(st.error(), *key);
  return sp::kOk;
}

size_t Store::MaxRefNameBytes() const {
  size_t used = prefix_.empty() ? 0 : prefix_.size() + 1;
  // With the prefix "team/repo", 9 + 1 bytes are used and 1014 remain. The test keeps the unsigned
  // subtraction from wrapping when the prefix takes up the whole key.
  return used >= kMaxKeyBytes ? 0 : kMaxKeyBytes - used;
}

Result<std::string> Store::RefValue(const Context& ctx, std::string_view ref) {
  auto key = ObjectName(ref);
  if (!key) return sp::Fail(key.error());
  auto loose = readCurrent(ctx, *client_, bucket_, *key);
  if (!loose) return sp::Fail(loose.error());
  if (loose->exists) return sp::AsciiLower(sp::TrimSpace(loose->data));
  auto pkey = ObjectName("packed-refs");
  auto packed = readCurrent(ctx, *client_, bucket_, *pkey);
  if (!packed) return sp::Fail(packed.error());
  if (!packed->exists) return std::string();
  return PackedRefValue(packed->data, ref).value_or("");
}

Status Store::CompareAndSwap(const Context& ctx, std::string_view path, const ExpectedState& expected,
                             std::string_view data) {
  if (auto st = ctx.Check(); !st) return st;
  auto key = ObjectName(path);
  if (!key) return sp::Fail(key.error());
  auto cur = readCurrent(ctx, *client_, bucket_, *key);
  if (!cur) return sp::Fail(AccessError("read conditional object", *key, cur.error()));
  // For an object missing on both sides the bytes are not compared. A change after this check is
  // caught by the condition on the write below.
  if (cur->exists != expected.Exists || (cur->exists && cur->data != expected.Data)) {
    return sp::Fail(ConflictError());
  }
  auto st = conditionalPut(ctx, *client_, bucket_, *key, *cur, std::string(data));
  if (!st) {
    if (isConflictAnswer(st.error()) || st.error().Is(aws::kS3NotFound)) return sp::Fail(ConflictError());
    return sp::Fail(AccessError("replace conditional object", *key, st.error()));
  }
  return sp::kOk;
}

Status Store::Create(const Context& ctx, std::string_view path, std::string_view data) {
  if (auto st = ctx.Check(); !st) return st;
  auto key = ObjectName(path);
  if (!key) return sp::Fail(key.error());
  // Large objects are packs, named by their content: writing one again writes the same bytes.
  if (data.size() > kMultipartBytes) return PutLarge(ctx, *key, data.size(), viewReader(data));
  aws::PutObjectInput in{.Bucket = bucket_, .Key = *key, .Body = std::string(data)};
  in.IfNoneMatch = "*";
  // 409: a concurrent write of the same key is under way; the client asks again, which either creates the object
  // or finds it. 412: the object exists and is kept.
  in.RetryConflict = true;
  auto put = client_->PutObject(ctx, in);
  if (put || put.error().Is(aws::kS3PreconditionFailed)) return sp::kOk;
  return sp::Fail(AccessError("write", *key, put.error()));
}

Status Store::CreateFromPieces(const Context& ctx, std::string_view path, uint64_t size, const PieceReader& read) {
  // The limit is the same as in Create, so a small file is read in one piece and sent as a single
  // put; a larger one skips Create and is read part by part, by up to four tasks at once, so read
  // must allow concurrent calls.
  if (size <= kMultipartBytes) {
    auto data = read(0, static_cast<size_t>(size));
    if (!data) return sp::Fail(data.error());
    return Create(ctx, path, *data);
  }
  if (auto st = ctx.Check(); !st) return st;
  auto key = ObjectName(path);
  if (!key) return sp::Fail(key.error());
  return PutLarge(ctx, *key, size, read);
}

}  // namespace morrowfen::store::s3
