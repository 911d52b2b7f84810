#include "morrowfen/store/store.h"

#include <cerrno>

#include "morrowfen/store/packed_refs.h"
#include "morrowfen/store/parallel.h"
#include "platform/strings.h"

namespace morrowfen::store {

namespace sp = skarnolith::platform;

Error NotFoundError() { return Error(std::string(ErrNotFound.Name), &ErrNotFound, ENOENT); }
Error InvalidPathError() { return Error(std::string(ErrInvalidPath.Name), &ErrInvalidPath); }
Error ConflictError() { return Error(std::string(ErrConflict.Name), &ErrConflict); }

Result<std::string> Reader::ReadRange(const Context& ctx, std::string_view path, uint64_t offset, uint64_t length) {
  auto whole = Read(ctx, path);
  if (!whole) return whole;
  if (offset >= whole->size()) return std::string();
  uint64_t n = whole->size() - offset;
  if (length != 0 && length < n) n = length;
  return whole->substr(offset, n);
}

bool ValidSHA1(std::string_view text) {
  text = sp::TrimSpace(text);
  if (text.size() != 40) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool IsZeroOID(std::string_view text) {
  if (text.empty()) return true;
  return text.size() == 40 && text.find_first_not_of('0') == std::string_view::npos;
}

Status ValidateRefUpdate(std::string_view ref, std::string_view old_id, std::string_view new_id) {
  auto clean = ValidatePath(ref, false);
  if (!clean || !clean->starts_with("refs/")) return sp::Fail(InvalidPathError());
  for (std::string_view id : {old_id, new_id}) {
    if (!IsZeroOID(id) && !ValidSHA1(id)) return sp::Fail(InvalidPathError());
  }
  return sp::kOk;
}

Result<RefMap> ReadRefs(const Context& ctx, Reader& reader) {
  RefMap refs;
  // Every ref file is read at once: a repository with many tags costs a few rounds, not one per tag. The two
  // listings and packed-refs are asked for together, one round before the ref files.
  constexpr std::string_view kDirs[] = {"refs/heads/", "refs/tags/"};
  std::vector<std::string> listed[2];
  std::optional<Result<std::string>> packed;
  auto first = ParallelFor(3, 3, [&](size_t i) -> Status {
    if (i == 2) {
      packed = reader.Read(ctx, "packed-refs");
      return sp::kOk;
    }
    auto names = reader.List(ctx, kDirs[i]);
    if (!names) return sp::Fail(names.error());
    listed[i] = std::move(*names);
    return sp::kOk;
  });
  if (!first) return sp::Fail(first.error());
  std::vector<std::string> names = std::move(listed[0]);
  names.insert(names.end(), listed[1].begin(), listed[1].end());
  std::vector<std::optional<std::string>> values(names.size());
  auto read = ParallelFor(names.size(), kStoreParallelism, [&](size_t i) -> Status {
    auto data = reader.Read(ctx, names[i]);
    // A ref deleted between the listing and the read is simply absent: a concurrent delete must not fail every
    // reader of the refs.
    if (!data && data.error().Is(ErrNotFound)) return sp::kOk;
    if (!data) return sp::Fail(data.error());
    values[i] = std::move(*data);
    return sp::kOk;
  });
  if (!read) return sp::Fail(read.error());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!values[i]) continue;
    auto id = sp::TrimSpace(*values[i]);
    if (ValidSHA1(id)) refs[names[i]] = sp::AsciiLower(id);
  }
  if (!*packed) {
    if ((*packed).error().Is(ErrNotFound)) return refs;
    return sp::Fail((*packed).error());
  }
  // A valid loose ref takes precedence over a packed one.
  for (auto& [name, id] : ParsePackedRefs(**packed)) refs.try_emplace(std::move(name), std::move(id));
  return refs;
}

}  // namespace morrowfen::store
