/*
 * Turns Git objects into bytes and back: names, headers and ids on one side, parsed commits,
 * trees, tags and signatures on the other. An id is the hash of the header followed by the
 * content, so hashing and loose encoding both go through ObjectHeader and must agree on it. The
 * parsers take content with that header already removed, as DecodeLooseObject leaves it. They work
 * on views of the input and copy what they keep into the result.
 */
#include "morrowfen/repository/object.h"

#include <zlib.h>

#include <charconv>
#include <climits>

#include "morrowfen/repository/tree_entries.h"
#include "platform/sha1.h"
#include "platform/strings.h"
#include "platform/zlib.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

std::string_view TypeName(ObjectType t) {
  switch (t) {
    case ObjectType::Commit: return "commit";
    case ObjectType::Tree: return "tree";
    case ObjectType::Blob: return "blob";
    case ObjectType::Tag: return "tag";
  }
  return "unknown";
}

std::optional<ObjectType> ParseObjectType(std::string_view name) {
  if (name == "commit") return ObjectType::Commit;
  if (name == "tree") return ObjectType::Tree;
  if (name == "blob") return ObjectType::Blob;
  if (name == "tag") return ObjectType::Tag;
  return std::nullopt;
}

// The NUL is appended as a character of its own; it ends the header and is part of what gets
// hashed.
std::string ObjectHeader(ObjectType type, size_t size) { return fmt::format("{} {}", TypeName(type), size) + '\0'; }

ObjectId HashObject(ObjectType type, std::string_view data) {
  // One hasher per thread: a new digest context per object costs more than hashing a small one.
  thread_local sp::Sha1Hasher hasher;
  hasher.Update(ObjectHeader(type, data.size()));
  hasher.Update(data);
  return ObjectId::FromRaw(hasher.Final());
}

// The stated size is hashed in the header before any content is inflated, so the id only means
// something once the real length has been found equal to it.
Result<HashedStream> HashInflated(ObjectType type, uint64_t size, std::string_view input) {
  sp::Sha1Hasher hasher;
  hasher.Update(ObjectHeader(type, size));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return sp::Fail("zlib: cannot start inflating");
  std::string buf(size_t{1} << 16, '\0');
  uint64_t out = 0;
  int rc = Z_OK;
  size_t left = input.size();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) break;
      // zlib counts input in a uInt, so longer input is handed over in slices; left is what zlib
      // has not been given yet.
      z.avail_in = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
      left -= z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    size_t got = buf.size() - z.avail_out;
    out += got;
    // Stops as soon as the stream exceeds the stated size, so an overlong stream is not inflated
    // to its end.
    if (out > size) break;
    hasher.Update(std::string_view(buf.data(), got));
  }
  // Takes off both the bytes never handed over and those zlib left unread. With 1000 bytes of
  // input, left 0 and avail_in 300, the stream took 700, and whatever follows it starts there.
  const size_t consumed = input.size() - left - z.avail_in;
  const char* why = z.msg;
  inflateEnd(&z);
  // An overlong stream also leaves the loop without Z_STREAM_END; the test on out lets it fall
  // through to the size error below instead of being reported as corrupt.
  if (rc != Z_STREAM_END && out <= size) {
    return sp::Fail("zlib: {}", why ? why : (rc == Z_OK || rc == Z_BUF_ERROR ? "unexpected end of stream" : "inflate failed"));
  }
  if (out != size) return sp::Fail("object inflates to other than its stated {} bytes", size);
  return HashedStream{ObjectId::FromRaw(hasher.Final()), consumed};
}

std::string LooseObjectPath(const ObjectId& oid) {
  std::string hex = oid.Hex();
  return fmt::format("objects/{}/{}", std::string_view(hex).substr(0, 2), std::string_view(hex).substr(2));
}

std::string EncodeLooseObject(ObjectType type, std::string_view data) {
  std::string whole = ObjectHeader(type, data.size());
  whole.append(data);
  return sp::Deflate(whole);
}

// max_size bounds the whole inflated file, header included, so the largest content accepted is a
// little smaller.
Result<Object> DecodeLooseObject(std::string_view file, size_t max_size) {
  auto inflated = sp::Inflate(file, max_size);
  if (!inflated) {
    if (inflated.error().Is(sp::kInflateLimit)) return sp::Fail("loose object exceeds {} bytes", max_size);
    return sp::Fail(inflated.error());
  }
  std::string& raw = inflated->Data;
  size_t nul = raw.find('\0');
  if (nul == std::string::npos) return sp::Fail("invalid git object header");
  auto fields = sp::Fields(std::string_view(raw).substr(0, nul));
  if (fields.size() != 2) return sp::Fail("invalid git object header");
  size_t size = 0;
  const auto& sz = fields[1];
  auto [end, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), size);
  // The size must be a plain decimal number with nothing after it and match the bytes after the
  // NUL exactly, so truncated or padded content is refused.
  if (ec != std::errc() || end != sz.data() + sz.size() || size != raw.size() - nul - 1) {
    return sp::Fail("invalid git object size");
  }
  auto type = ParseObjectType(fields[0]);
  if (!type) return sp::Fail("unsupported git object type {}", sp::Quote(fields[0]));
  Object obj;
  obj.Type = *type;
  raw.erase(0, nul + 1);
  obj.Data = std::move(raw);
  return obj;
}

// Never fails: without a usable "<...>" the whole trimmed text becomes the name. "A B <x>
// 1700000000 +0100" gives name "A B", email "x", that time and that zone.
Signature ParseSignature(std::string_view text) {
  Signature sig;
  size_t lt = text.rfind(" <");
  size_t gt = text.rfind('>');
  // Searching from the right lets a name contain brackets. Once gt is past lt it is at least lt +
  // 2, so the email length below cannot wrap.
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) {
    sig.Name = sp::TrimSpaceCopy(text);
    return sig;
  }
  sig.Name = sp::TrimSpaceCopy(text.substr(0, lt));
  sig.Email = std::string(text.substr(lt + 2, gt - lt - 2));
  auto rest = sp::Fields(text.substr(gt + 1));
  if (!rest.empty()) {
    int64_t when = 0;
    const auto& w = rest[0];
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), when);
    sig.When = (ec == std::errc() && end == w.data() + w.size()) ? when : 0;
  }
  if (rest.size() > 1) sig.Zone = rest[1];
  return sig;
}

Result<Commit> ParseCommitData(const ObjectId& id, std::string_view data) {
  Commit c;
  c.OID = id;
  bool has_tree = false;
  // The first blank line ends the headers; without one the whole data is headers and the message
  // stays empty.
  size_t blank = data.find("\n\n");
  std::string_view header = blank == std::string_view::npos ? data : data.substr(0, blank);
  std::string_view message = blank == std::string_view::npos ? std::string_view() : data.substr(blank + 2);
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    size_t sp_pos = line.find(' ');
    // A line without a space is all key. Continuation lines of a multi-line header begin with a
    // space, so their key is empty and they match nothing below.
    std::string_view key = line.substr(0, sp_pos);
    std::string_view value = sp_pos == std::string_view::npos ? std::string_view() : line.substr(sp_pos + 1);
    if (key == "tree") {
      auto t = ParseOID(value);
      has_tree = t.has_value();
      c.Tree = t ? *t : ObjectId();
    } else if (key == "parent") {
      if (auto p = ParseOID(value)) c.Parents.push_back(*p);
    } else if (key == "author") {
      c.Author = ParseSignature(value);
    } else if (key == "committer") {
      c.Committer = ParseSignature(value);
    }
  }
  // The tree is the one required header; a missing author or committer just leaves an empty
  // signature.
  if (!has_tree) return sp::Fail("commit missing valid tree");
  while (message.ends_with('\n')) message.remove_suffix(1);
  c.Message = std::string(message);
  // Skips blank lines until one has text; a message of blank lines only leaves the summary empty.
  while (!message.empty()) {
    size_t nl = message.find('\n');
    auto line = sp::TrimSpace(message.substr(0, nl));
    if (!line.empty()) {
      c.Summary = std::string(line);
      break;
    }
    message = nl == std::string_view::npos ? std::string_view() : message.substr(nl + 1);
  }
  return c;
}

Result<std::vector<TreeEntry>> ParseTree(std::string_view data) {
  std::vector<TreeEntry> entries;
  auto st = ForEachTreeEntry(data, [&](std::string_view mode, std::string_view name, std::string_view raw) {
    entries.push_back(TreeEntry{std::string(mode), std::string(name), ObjectId::FromRaw(raw),
                                IsTreeMode(mode) ? ObjectType::Tree : ObjectType::Blob});
  });
  if (!st) return sp::Fail(st.error());
  return entries;
}

// Returns at the first "object " line, so later text in the tag's message cannot replace the
// target; a malformed id there is an error, not a reason to search on.
Result<ObjectId> TagTarget(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.starts_with("object ")) return ParseOID(line.substr(7));
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  }
  return sp::Fail("tag missing object");
}

}  // namespace morrowfen::repository
