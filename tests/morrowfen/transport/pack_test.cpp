/*
 * Checks the pack decoder and writer against git and against packs built by hand. Packs made by
 * git go through decode, which gathers what the decoder delivers so that it can be compared with
 * git's own listing. Damaged packs are put together from header, entry and sealed, and each must
 * fail with one exact message. In the other direction, the writer's output is fed to git
 * index-pack and the objects are looked up in the resulting repository.
 */
#include "morrowfen/transport/pack.h"

#include <gtest/gtest.h>

#include "morrowfen/transport/git_repo.h"
#include "platform/crypto.h"
#include "platform/zlib.h"

namespace morrowfen::transport {
namespace {

using repository::HashObject;
using skarnolith::platform::Deflate;
using skarnolith::testing::TempDir;
using testing::AllObjects;
using testing::GitOut;
using testing::MakeHistory;

// Keyed by hex id, with type names as values, so types compares directly with the map AllObjects
// returns.
struct Decoded {
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> data;
};

// Without a lookup the pack has to stand alone. The expectations in the callback only record a
// failure and let decoding go on; an error from the decoder itself is handed back to the caller.
Result<Decoded> decode(std::string_view pack, const BaseLookup& lookup = {}, ReceiveLimits limits = {}) {
  Decoded d;
  auto st = DecodeReceivedPack(pack, lookup, [&](const PackedObject& o) -> Status {
    // A streamed blob comes without its content: its id is checked against git's below.
    if (!(o.Type == ObjectType::Blob && o.Data.empty())) {
      EXPECT_EQ(HashObject(o.Type, o.Data), o.OID);
    }
    const std::string id = o.OID.Hex();
    EXPECT_FALSE(d.types.count(id)) << "object delivered twice: " << id;
    d.types[id] = std::string(repository::TypeName(o.Type));
    d.data[id] = std::string(o.Data);
    return {};
  }, limits);
  if (!st) return std::unexpected(st.error());
  return d;
}

// Git's own packs with both delta kinds decode to exactly the repository's objects, also with a base cache so
// small that every base is resolved again, and with every blob hashed as it inflates (deltas resting on them
// included).
TEST(ReceivedPack, DecodesGitPacksWithDeltaChains) {
  TempDir tmp;
  MakeHistory(tmp, "repo", 30);
  std::string dir = tmp.Join("repo");
  auto objects = AllObjects(dir);
  // With the flag git writes deltas that point back by distance, without it deltas that name their
  // base by id, so both kinds are decoded. The number of flags, 1 or 0, also keeps the two pack
  // files apart on disk.
  for (std::vector<std::string> flags : {std::vector<std::string>{"--delta-base-offset"}, std::vector<std::string>{}}) {
    std::vector<std::string> args{"pack-objects", "--stdout", "--revs", "--depth=20", "-q"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::string pack = GitOut(dir, args, "main\n");
    // The pack really holds delta chains.
    std::string file = tmp.Write("p" + std::to_string(flags.size()) + ".pack", pack);
    // verify-pack reads the .idx that this step writes beside the pack.
    GitOut(tmp.path(), {"index-pack", file});
    std::string stats = GitOut(tmp.path(), {"verify-pack", "-v", file.substr(0, file.size() - 5) + ".idx"});
    EXPECT_NE(stats.find("chain length = 2"), std::string::npos);
    // UINT64_MAX is a size no blob reaches, so the first two rounds stream nothing; the third
    // streams from one byte up.
    for (auto [cache, streamFrom] : {std::pair{size_t{64} << 20, UINT64_MAX}, std::pair{size_t{1}, UINT64_MAX},
                                     std::pair{size_t{64} << 20, uint64_t{1}}}) {
      ReceiveLimits limits;
      limits.BaseCacheBytes = cache;
      limits.StreamBlobsFrom = streamFrom;
      auto d = decode(pack, {}, limits);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->types, objects);
    }
    // Letting go of the pages read as the pack is read changes nothing decoded.
    size_t released = 0;
    ReceiveLimits limits{.Release = [&] { ++released; }, .ReleaseEvery = 1024};
    auto d = decode(pack, {}, limits);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->types, objects);
    // One release is due for every 1024 bytes read, so a pack of 10000 bytes must give at least 9.
    EXPECT_GE(released, pack.size() / 1024);
  }
}

// A thin pack's reference deltas resolve against objects outside the pack; without them the pack is refused.
TEST(ReceivedPack, ThinPackResolvesBasesFromTheRepository) {
  TempDir tmp;
  MakeHistory(tmp, "repo", 12);
  std::string dir = tmp.Join("repo");
  // The history is linear with commits 0 to 11, so main~4 is commit 7 and the pack covers commits
  // 8 to 11. Their deltas may rest on objects that commit 7 already reaches, which --thin leaves
  // out.
  std::string pack = GitOut(dir, {"pack-objects", "--stdout", "--revs", "--thin", "-q"}, "main\n^main~4\n");
  BaseLookup fromGit = [&](const ObjectId& oid) -> Result<std::optional<BaseObject>> {
    auto r = testing::Git(dir, {"cat-file", "-t", oid.Hex()});
    // An unknown id is an empty answer, not an error: the decoder turns it into its own message
    // about the missing base.
    if (r.status != 0) return std::nullopt;
    std::string type = r.out.substr(0, r.out.size() - 1);
    return BaseObject{*repository::ParseObjectType(type), GitOut(dir, {"cat-file", type, oid.Hex()})};
  };
  int asked = 0;
  BaseLookup counting = [&](const ObjectId& oid) {
    ++asked;
    return fromGit(oid);
  };
  auto d = decode(pack, counting);
  ASSERT_TRUE(d) << d.error().message();
  // Proves that the pack was thin; had it held all its bases, the test would pass without
  // resolving anything from outside.
  EXPECT_GT(asked, 0);
  for (const auto& [oid, type] : d->types) {
    EXPECT_EQ(GitOut(dir, {"cat-file", "-t", oid}), type + "\n");
  }
  auto missing = decode(pack, [](const ObjectId&) -> Result<std::optional<BaseObject>> { return std::nullopt; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing ref-delta base ")) << missing.error().message();
}

// A pack with a correct checksum over the given body.
std::string sealed(std::string body) {
  body += skarnolith::platform::Sha1(body);
  return body;
}

// Both numbers are big-endian: header(2, 1) is PACK, then 00 00 00 02, then 00 00 00 01, 12 bytes
// in all.
std::string header(uint32_t version, uint32_t count) {
  std::string h = "PACK";
  for (uint32_t v : {version, count})
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>((v >> s) & 0xff));
  return h;
}

// The size in the entry header is that of the inflated data, not of the compressed bytes that
// follow it.
std::string entry(int code, std::string_view data) { return *PackObjectHeader(code, static_cast<int64_t>(data.size())) + Deflate(data); }

TEST(ReceivedPack, RefusesDamagedPacks) {
  std::string blob = entry(3, "hello\n");
  std::string good = sealed(header(2, 1) + blob);
  // The last byte belongs to the checksum, so the body stays intact.
  std::string badSum = good;
  badSum.back() ^= 1;
  std::string delta0 = *PackObjectHeader(6, 3);
  delta0 += '\0';  // distance 0: the entry itself
  // The entry starts at byte 12, right after the pack header, so going back 0x7f, or 127, bytes
  // leads out of the pack.
  std::string farDelta = *PackObjectHeader(6, 3);
  farDelta += '\x7f';  // a distance beyond the start of the pack
  // A count of 1000 is refused outright for so short a body, while a count of 2 fails only when
  // the second entry is read. In "\x95\x95" both bytes have the high bit set, which promises
  // another byte that never comes. Cutting three bytes off the blob leaves its zlib stream without
  // an end. In the last case the distance is the blob entry's length and so reaches its start, but
  // the delta's first byte asks for a base of 7 bytes where "hello\n" has 6.
  const std::pair<std::string, std::string> cases[] = {
      {"PACK", "invalid pack file"},
      {std::string(40, 'x'), "invalid pack file"},
      {badSum, "pack checksum mismatch"},
      {sealed(header(4, 1) + blob), "unsupported pack version 4"},
      {sealed(header(2, 1000) + blob), "invalid pack object count"},
      {sealed(header(2, 2) + blob), "truncated pack object"},
      {sealed(header(2, 1) + blob + "xx"), "pack object data does not end at checksum"},
      {sealed(header(2, 1) + blob.substr(0, blob.size() - 3)), "zlib: unexpected end of stream"},
      {sealed(header(2, 1) + entry(5, "x")), "unsupported pack object type 5"},
      {sealed(header(2, 1) + "\x95\x95"), "truncated pack object header"},
      {sealed(header(2, 2) + blob + delta0 + Deflate("\x06\x06\x90\x06")), "invalid ofs delta base"},
      {sealed(header(2, 1) + farDelta + Deflate("\x06\x06\x90\x06")), "invalid ofs delta base"},
      {sealed(header(2, 1) + *PackObjectHeader(7, 3) + "short"), "truncated ref delta"},
      {sealed(header(2, 2) + blob + *PackObjectHeader(6, 3) + std::string(1, static_cast<char>(blob.size())) +
              Deflate(std::string("\x07\x06\x90\x06", 4))),
       "delta base size mismatch"},
  };
  for (const auto& [pack, want] : cases) {
    auto d = decode(pack);
    ASSERT_FALSE(d) << want;
    // The whole text is compared, so rewording a decoder message means changing it here too.
    EXPECT_EQ(d.error().message(), want);
  }
  // A blob hashed as it inflates must hold what its header states.
  ReceiveLimits streamed;
  streamed.StreamBlobsFrom = 1;
  // The content is 6 bytes long, so stating 7 and 5 tries both a blob that ends early and one that
  // runs over.
  const std::pair<std::string, std::string> streamedCases[] = {
      {sealed(header(2, 1) + *PackObjectHeader(3, 7) + Deflate("hello\n")), "object inflates to other than its stated 7 bytes"},
      {sealed(header(2, 1) + *PackObjectHeader(3, 5) + Deflate("hello\n")), "object inflates to other than its stated 5 bytes"},
      {sealed(header(2, 1) + blob.substr(0, blob.size() - 3)), "zlib: unexpected end of stream"},
      {sealed(header(2, 1) + blob + "xx"), "pack object data does not end at checksum"},
  };
  for (const auto& [pack, want] : streamedCases) {
    auto d = decode(pack, {}, streamed);
    ASSERT_FALSE(d) << want;
    EXPECT_EQ(d.error().message(), want);
  }
  ReceiveLimits small;
  small.MaxObject = 3;
  auto big = decode(good, {}, small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "packed object exceeds 3 bytes");
  // The limit of 3 bytes has to hold on the streaming path as well, where the blob is not
  // delivered with its content.
  small.StreamBlobsFrom = 1;
  EXPECT_EQ(decode(good, {}, small).error().message(), "packed object exceeds 3 bytes");
  ReceiveLimits total;
  // One byte less than the single 6-byte blob, so the sum over the pack is exceeded at the first
  // object.
  total.MaxInflatedTotal = 5;
  EXPECT_FALSE(decode(good, {}, total));
}

// Packs this library writes are accepted by git itself, entry headers of one and two bytes included.
TEST(PackWriter, WritesPacksThatGitVerifies) {
  TempDir tmp;
  GitOut(tmp.path(), {"init", "-q", "--bare", "dst.git"});
  StringWriter out;
  const ObjectType blob = ObjectType::Blob;
  // The first header byte has room for four bits of size and each further byte for seven: 15 fits
  // in one byte, 16 needs two and 100000 needs three. The empty blob covers size zero.
  std::vector<std::pair<ObjectType, std::string>> objects = {
      {blob, std::string(15, 'a')}, {blob, std::string(16, 'b')}, {blob, std::string(100000, 'c')}, {blob, ""}};
  PackWriter w(out, objects.size());
  // The object count goes into the header at Start, before any object is known, so exactly that
  // many Add calls must come before Finish.
  ASSERT_TRUE(w.Start());
  for (const auto& [t, d] : objects) ASSERT_TRUE(w.Add(t, d));
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(PackObjectHeader(3, 15)->size(), 1u);
  EXPECT_EQ(PackObjectHeader(3, 16)->size(), 2u);
  // With --stdin git also stores the pack in dst.git, which is what lets cat-file find the objects
  // below.
  auto r = testing::Git(tmp.Join("dst.git"), {"index-pack", "--stdin", "--strict"}, out.data());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [t, d] : objects) {
    EXPECT_EQ(GitOut(tmp.Join("dst.git"), {"cat-file", "-s", HashObject(t, d).Hex()}), std::to_string(d.size()) + "\n");
  }
  StringWriter empty;
  PackWriter e(empty, 0);
  ASSERT_TRUE(e.Start());
  ASSERT_TRUE(e.Finish());
  // A pack without objects is the 12-byte header and the 20-byte SHA-1.
  EXPECT_EQ(empty.data().size(), 32u);
  // One object is promised and none added, so Finish must fail instead of closing a pack whose
  // header is untrue. The output goes into the same writer, whose size has been checked by now.
  PackWriter short1(empty, 1);
  ASSERT_TRUE(short1.Start());
  EXPECT_FALSE(short1.Finish());
  EXPECT_EQ(PackObjectHeader(3, -1).error().message(), "negative pack object size");
}

}  // namespace
}  // namespace morrowfen::transport
