// Git objects and their parsed forms: ids, types, the object header and loose-object encoding, commits, trees,
// tags and signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morrowfen/repository/object_id.h"
#include "platform/error.h"

namespace morrowfen::repository {

using skarnolith::platform::Error;
using skarnolith::platform::Result;
using skarnolith::platform::Status;

// The codes are those of Git's pack format.
enum class ObjectType : uint8_t { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

// "commit", "tree", "blob", "tag".
std::string_view TypeName(ObjectType t);
std::optional<ObjectType> ParseObjectType(std::string_view name);

struct Object {
  ObjectId OID;
  ObjectType Type = ObjectType::Blob;
  std::string Data;  // the content, without the Git object header
};

struct TreeEntry {
  std::string Mode;  // the octal mode text as stored
  std::string Name;
  ObjectId OID;
  ObjectType Type = ObjectType::Blob;  // Tree for "40000"/"040000", else Blob (gitlinks included)
  // A submodule entry (mode 160000): its id names a commit of another repository.
  bool IsGitlink() const { return Mode == "160000"; }
};

struct Signature {
  std::string Name;
  std::string Email;
  int64_t When = 0;  // Unix seconds, 0 when unreadable
  std::string Zone;  // "+0100"
};

struct Commit {
  ObjectId OID;
  ObjectId Tree;
  std::vector<ObjectId> Parents;
  Signature Author;
  Signature Committer;
  std::string Summary;  // first non-blank message line, trimmed
  std::string Message;  // without trailing line feeds
};

inline constexpr size_t kDefaultMaxObjectSize = 134217728;  // 128 MiB

// ObjectId::Parse: trimmed, 40 hexadecimal characters of either case.
inline Result<ObjectId> ParseOID(std::string_view text) { return ObjectId::Parse(text); }

// "type size\0".
std::string ObjectHeader(ObjectType type, size_t size);
// SHA-1 of the header and the data.
ObjectId HashObject(ObjectType type, std::string_view data);

// The id of an object whose content is the zlib stream at the start of input, stated to be size bytes long: the
// stream is inflated and hashed a piece at a time, so that a large object is never held whole. Also how many
// input bytes the stream took. Errors: "zlib: <reason>" (corrupt or cut short), "object inflates to other than
// its stated N bytes".
struct HashedStream {
  ObjectId Id;
  size_t Consumed = 0;
};
Result<HashedStream> HashInflated(ObjectType type, uint64_t size, std::string_view input);
// "objects/ab/cdef...".
std::string LooseObjectPath(const ObjectId& oid);
// The loose-object file: header and data compressed with zlib at the default level.
std::string EncodeLooseObject(ObjectType type, std::string_view data);
// Inflates a loose-object file (at most max_size bytes of output) and checks its header; OID is left empty.
Result<Object> DecodeLooseObject(std::string_view file, size_t max_size = kDefaultMaxObjectSize);

// Parses a commit's data (id is copied into the result). "commit missing valid tree" without a tree.
Result<Commit> ParseCommitData(const ObjectId& id, std::string_view data);
Signature ParseSignature(std::string_view text);
Result<std::vector<TreeEntry>> ParseTree(std::string_view data);
// The id on the tag's "object " line; "tag missing object" without one.
Result<ObjectId> TagTarget(std::string_view data);

// Git's delta encoding applied to base; the result may not exceed max_size bytes.
Result<std::string> ApplyDelta(std::string_view base, std::string_view delta, size_t max_size = kDefaultMaxObjectSize);

}  // namespace morrowfen::repository
