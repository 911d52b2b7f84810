// The object store of a shared Git repository: relative paths laid out as in a bare repository, validated so that
// no request leaves the repository's prefix, and references changed only by compare-and-swap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace morrowfen::store {

using skarnolith::platform::Context;
using skarnolith::platform::Error;
using skarnolith::platform::ErrorId;
using skarnolith::platform::Result;
using skarnolith::platform::Status;

// Identities, tested with err.Is(...) also through wrapping.
// The object does not exist. NotFoundError() also carries ENOENT, so IsNotExist() holds for it.
inline constexpr ErrorId ErrNotFound{"file does not exist"};
// A path or ref update was rejected; the path messages wrap it.
inline constexpr ErrorId ErrInvalidPath{"morrowfen invalid store path"};
// A compare-and-swap found another value.
inline constexpr ErrorId ErrConflict{"morrowfen store conflict"};

Error NotFoundError();
Error InvalidPathError();
Error ConflictError();

// Reference name -> 40-hex object id.
using RefMap = std::map<std::string, std::string>;

// Read access to the repository's files. Implementations are safe for concurrent use.
class Reader {
 public:
  virtual ~Reader() = default;
  // Every file below the directory (recursively), as paths relative to the store root, in ascending byte order.
  virtual Result<std::vector<std::string>> List(const Context& ctx, std::string_view dir) = 0;
  // The whole file; a missing one fails with ErrNotFound.
  virtual Result<std::string> Read(const Context& ctx, std::string_view path) = 0;
  // Bytes [offset, offset + length) of the file (length 0: to its end); fewer when the file ends before. The
  // default reads the whole file and cuts it.
  virtual Result<std::string> ReadRange(const Context& ctx, std::string_view path, uint64_t offset, uint64_t length);
};

class Writer : public virtual Reader {
 public:
  // Unconditional replacement.
  virtual Status Write(const Context& ctx, std::string_view path, std::string_view data) = 0;
  // Removing a missing file succeeds.
  virtual Status Delete(const Context& ctx, std::string_view path) = 0;
};

class RefStore {
 public:
  virtual ~RefStore() = default;
  // Moves ref from old_id to new_id (either empty or forty "0": none) only if it still holds old_id; otherwise
  // ErrConflict and nothing changes.
  virtual Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                                   std::string_view new_id) = 0;
  virtual Result<RefMap> ListRefs(const Context& ctx) = 0;
  // The longest ref name, in bytes, that the store can keep.
  virtual size_t MaxRefNameBytes() const { return SIZE_MAX; }
};

// The expected state of an object for CompareAndSwap.
struct ExpectedState {
  bool Exists = false;
  std::string Data;
};

// What a push writes to: objects, references and the listing of both.
class ReceiveStore : public Writer, public RefStore {};

// A store that can create a file only where none exists yet; an existing file is kept and counts as success.
// Received objects go through it when the receive store offers it, so stored history is never overwritten.
class ObjectCreator {
 public:
  virtual ~ObjectCreator() = default;
  virtual Status Create(const Context& ctx, std::string_view path, std::string_view data) = 0;
};

// Bytes [offset, offset + n) of a file being written in pieces.
using PieceReader = std::function<Result<std::string>(uint64_t offset, size_t n)>;

// A store that creates a large file from pieces read as they are sent, so that the file is never held whole in
// memory. Create-only, as ObjectCreator.
class PieceCreator {
 public:
  virtual ~PieceCreator() = default;
  virtual Status CreateFromPieces(const Context& ctx, std::string_view path, uint64_t size, const PieceReader& read) = 0;
};

// The clean relative path, or ErrInvalidPath wrapped in the reason. With allow_directory the empty path (the store
// root) and one trailing "/" are allowed.
Result<std::string> ValidatePath(std::string_view path, bool allow_directory);
// After trimming white space: exactly 40 hexadecimal digits, either case.
bool ValidSHA1(std::string_view text);
// Empty or forty "0".
bool IsZeroOID(std::string_view text);
// The ref must be a valid file path below "refs/"; old and new empty, zero or a valid SHA-1 text.
Status ValidateRefUpdate(std::string_view ref, std::string_view old_id, std::string_view new_id);
// Loose refs below refs/heads/ and refs/tags/ (valid ids only), then packed-refs for names not yet seen.
Result<RefMap> ReadRefs(const Context& ctx, Reader& reader);

}  // namespace morrowfen::store
