/*
 * Exercises reading of repository objects: id parsing, loose files, packs with delta chains, pack
 * indexes, delta application, commit, tree and tag parsing, and the walk over reachable objects.
 * Tests that need a repository fill an in-memory store, open a Repository on it and compare the
 * returned object or the exact error message. The store also records its reads, so several tests
 * check which byte ranges were requested and not just the result. Since that log is shared by
 * every repository opened on a store, tests copy the store and clear the log before measuring
 * another configuration. The parsers and ApplyDelta are called directly, without a store.
 */
#include <gtest/gtest.h>

#include "morrowfen/repository/pack_builder.h"
#include "morrowfen/repository/reachable.h"
#include "morrowfen/repository/repository.h"

namespace morrowfen::repository {
namespace {

using skarnolith::platform::Context;
using testing::AddPack;
using testing::BuildPack;
using testing::DeltaVarint;
using testing::Id;
using testing::RawOf;
using testing::MemStore;
using testing::PackEntrySpec;

// One context serves all the tests.
const Context kCtx = Context::Background();

// Compresses the text exactly as given and adds no header, so a test can store a malformed or
// missing header, which EncodeLooseObject would leave no room for.
std::string Raw(std::string_view header_and_data) { return skarnolith::platform::Deflate(header_and_data); }

// A delta that copies the whole base and appends text.
std::string AppendDelta(const std::string& base, const std::string& text) {
  // A delta opens with two sizes, that of the base and that of the result. For a 24-byte base and
  // the text "second\n" the whole delta is 18 1f b0 18 00 07 followed by the 7 text bytes.
  std::string d = DeltaVarint(base.size()) + DeltaVarint(base.size() + text.size());
  d += static_cast<char>(0x80 | 0x10 | 0x20);  // copy, offset 0 (no offset bytes), two size bytes
  // The two size bytes are little-endian, so the base must stay below 65,536 bytes. It must not be
  // empty either, because a copy size of 0 stands for 65,536.
  d += static_cast<char>(base.size() & 0xff);
  d += static_cast<char>((base.size() >> 8) & 0xff);
  // An insert instruction is its own length. The text must have 1 to 127 bytes: 0 is not a valid
  // instruction, and from 128 on the high bit would turn it into a copy.
  d += static_cast<char>(text.size());
  d += text;
  return d;
}

// Parsing trims surrounding white space and lowers the case before the digits are compared or
// printed.
TEST(ParseOID, NormalisesAndRejects) {
  EXPECT_EQ(ParseOID("  ABCDEF0123456789ABCDEF0123456789ABCDEF01\n")->Hex(), "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(ParseOID(std::string(40, '0'))->IsZero(), true);
  // The order is decided by the leading digits: 00...0f sorts before ff...f0 although its last
  // digit is larger.
  EXPECT_LT(Id(std::string(39, '0') + "f"), Id(std::string(39, 'f') + "0"));
  EXPECT_EQ(fmt::format("{}", Id(std::string(40, 'A'))), std::string(40, 'a'));
  EXPECT_EQ(ObjectId::FromRaw(std::string(20, '\x11')), Id(std::string(40, '1')));
  auto short_id = ParseOID(std::string(39, 'a'));
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().message(), "invalid SHA-1 object id \"" + std::string(39, 'a') + "\"");
  // This text has the right length but one bad digit, so the message goes on after the quoted id
  // and the error carries a cause. The 39-digit text above gets the plain message.
  auto bad = ParseOID(std::string(39, 'a') + "g");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid SHA-1 object id \"" + std::string(39, 'a') + "g\": "))
      << bad.error().message();
  ASSERT_NE(bad.error().cause(), nullptr);
}

// Follows the lookup of loose files through hash checking, the size limit and the two ways of not
// finding an object.
TEST(LooseObjects, LookupVerificationAndLimits) {
  auto mem = std::make_shared<MemStore>();
  const std::string blob = "hello\n";
  const std::string id = HashObject(ObjectType::Blob, blob).Hex();
  mem->PutLoose(ObjectType::Blob, blob);
  // Listed by a pack index whose pack is missing: a read that reached the pack would fail.
  AddPack(*mem, "p", BuildPack({{.type = 3, .payload = blob, .id = id}}));
  // Only the index stays behind, so the pack still appears to hold the blob.
  mem->files.erase("objects/pack/p.pack");
  auto repo = Repository::Open(mem, nullptr);
  auto got = repo->Object(kCtx, Id(id));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Data, blob);
  EXPECT_EQ(got->Type, ObjectType::Blob);

  // The id given to PutLoose replaces the computed hash, which puts the data under a path that
  // does not match it. The repository opened earlier sees the new file because it shares the
  // store.
  const std::string liar = std::string(40, '1');
  mem->PutLoose(ObjectType::Blob, "not what the id says", liar);
  EXPECT_EQ(repo->Object(kCtx, Id(liar)).error().message(), "object " + liar + " hash mismatch");
  // With verification off the same file is returned, so a mismatch between id and content goes
  // unnoticed by the caller.
  auto trusting = Repository::Open(mem, nullptr, {WithVerifyObjects(false)});
  EXPECT_TRUE(trusting->Object(kCtx, Id(liar)).has_value());

  // 2,000 equal bytes compress to a very short file. The file length gives no hint here, and the
  // limit has to be noticed from the object's own size.
  const std::string big(2000, 'x');
  mem->PutLoose(ObjectType::Blob, big);
  auto small_limit = Repository::Open(mem, nullptr, {WithMaxObjectSize(1000)});
  EXPECT_EQ(small_limit->Object(kCtx, HashObject(ObjectType::Blob, big)).error().message(),
            "loose object exceeds 1000 bytes");

  // A file longer than any stream of an object within the limit is refused without being read whole.
  std::string noise;
  // The varied bytes keep the compressed file long, unlike the run of x above, so this time the
  // file length itself exceeds what the limit allows.
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919 + i / 13) % 251);
  mem->PutLoose(ObjectType::Blob, noise);
  auto refused = small_limit->Object(kCtx, HashObject(ObjectType::Blob, noise));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "loose object exceeds 1000 bytes");
  // At a limit of 1,000 the read is capped at 2,026 bytes. That it is the last read recorded shows
  // that no full read followed the refusal.
  EXPECT_EQ(mem->reads.back(), LooseObjectPath(HashObject(ObjectType::Blob, noise)) + " 0+2026");

  // This id is in no loose file and not in the index of p, so the store's not-found error comes
  // through and callers can test for it.
  EXPECT_TRUE(repo->Object(kCtx, Id(std::string(40, '2'))).error().Is(store::ErrNotFound));
  // Opening without a reader succeeds; the error is reported by the first lookup.
  EXPECT_EQ(Repository::Open(nullptr, nullptr)->Object(kCtx, Id(id)).error().message(),
            "repository object reader is nil");
}

// The cases with an embedded zero byte pass an explicit length, since the literal would otherwise
// end at that byte. "blob 4\0abc", for example, needs 10: six for the header, one for the zero and
// three of data.
TEST(LooseObjects, BadFilesFailCleanly) {
  const struct {
    std::string file;
    const char* error;
  } cases[] = {
      {Raw(std::string("blob 3abc")), "invalid git object header"},
      {Raw(std::string("blob 3 x\0abc", 12)), "invalid git object header"},
      {Raw(std::string("blob 4\0abc", 10)), "invalid git object size"},
      {Raw(std::string("blob -3\0abc", 11)), "invalid git object size"},
      {Raw(std::string("blub 3\0abc", 10)), "unsupported git object type \"blub\""},
      {"not zlib at all", nullptr},
      {Raw(std::string("blob 3\0abc", 10)).substr(0, 8), nullptr},
  };
  // A null error marks input that fails in decompression, where just the "zlib: " prefix is fixed
  // and the rest of the message is left open.
  for (const auto& c : cases) {
    auto got = DecodeLooseObject(c.file);
    ASSERT_FALSE(got.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      EXPECT_TRUE(got.error().message().starts_with("zlib: ")) << got.error().message();
    }
  }
}

// The pack holds v1 whole, v2 and v3 as a chain of offset deltas, v4 as a reference delta on v1,
// and v5 as a reference delta whose base exists only as a loose file outside the pack.
TEST(PackedObjects, DeltasOfDeltasAndBothKinds) {
  const std::string v1 = "base text of the object\n";
  const std::string v2 = v1 + "second\n";
  const std::string v3 = v2 + "third\n";
  const std::string v4 = v1 + "fourth\n";
  const std::string loose = "a loose base\n";
  const std::string v5 = loose + "extended\n";
  auto mem = std::make_shared<MemStore>();
  mem->PutLoose(ObjectType::Blob, loose);
  auto id = [](const std::string& d) { return HashObject(ObjectType::Blob, d).Hex(); };
  std::vector<PackEntrySpec> entries = {
      {.type = 3, .payload = v1, .id = id(v1)},
      {.type = 6, .payload = AppendDelta(v1, "second\n"), .base_distance = 0, .id = id(v2)},
      {.type = 6, .payload = AppendDelta(v2, "third\n"), .base_distance = 0, .id = id(v3)},
      {.type = 7, .payload = AppendDelta(v1, "fourth\n"), .base_id = id(v1), .id = id(v4)},
      {.type = 7, .payload = AppendDelta(loose, "extended\n"), .base_id = id(loose), .id = id(v5)},
  };
  // Offset deltas name the entry just before them.
  auto first = BuildPack(entries);
  // Distances are known only after a first build. Filling them in must not move any entry: a
  // distance below 128 takes one byte, just as the placeholder 0 did, and the assertion on the
  // offsets checks this.
  entries[1].base_distance = first.offsets[1] - first.offsets[0];
  entries[2].base_distance = first.offsets[2] - first.offsets[1];
  auto built = BuildPack(entries);
  ASSERT_EQ(built.offsets, first.offsets);
  AddPack(*mem, "p", built);
  auto repo = Repository::Open(mem, nullptr);
  // v3 comes first so that its two-step chain is resolved before either of its bases has been
  // asked for.
  for (const auto& want : {v3, v2, v1, v4, v5}) {
    auto got = repo->Object(kCtx, Id(id(want)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Data, want);
  }
  // The small pack was fetched once, whole (a read from its start bounded by the size kept whole).
  EXPECT_EQ(mem->ReadsOf(".pack"), std::vector<std::string>{"objects/pack/p.pack 0+33554433"});

  // A pack longer than the size kept whole (its last entry is large) is read entry by entry after all.
  {
    // The copy takes over the log of earlier reads too, so it must be cleared before counting.
    auto big_last = std::make_shared<MemStore>(*mem);
    big_last->reads.clear();
    // The limit ends one byte into the last entry, so the pack is certain to be longer than it.
    auto repo2 = Repository::Open(big_last, nullptr, {[&](Options& o) { o.PackWholeBytes = built.offsets.back() + 1; }});
    auto got = repo2->Object(kCtx, Id(id(v5)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Data, v5);
    auto pack_reads = big_last->ReadsOf(".pack");
    ASSERT_EQ(pack_reads.size(), 2u);  // the bounded first read, then the entry itself
    EXPECT_EQ(pack_reads[0], fmt::format("objects/pack/p.pack 0+{}", built.offsets.back() + 2));
    // Length 0 means to the end of the file. There is no third read because the base of v5 is a
    // loose file.
    EXPECT_EQ(pack_reads[1], fmt::format("objects/pack/p.pack {}+0", built.offsets.back()));
  }

  // A pack read entry by entry gives the same objects without fetching the pack whole.
  auto ranged_mem = std::make_shared<MemStore>(*mem);
  // As above, the copied log would otherwise still contain the read of the whole pack.
  ranged_mem->reads.clear();
  // A limit of 0 turns off keeping packs whole.
  auto ranged = Repository::Open(ranged_mem, nullptr, {[](Options& o) { o.PackWholeBytes = 0; }});
  for (const auto& want : {v3, v4, v5}) {
    auto got = ranged->Object(kCtx, Id(id(want)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Data, want);
  }
  // The header, then one read per entry needed (the last entry to the end of the pack).
  auto pack_reads = ranged_mem->ReadsOf(".pack");
  ASSERT_GT(pack_reads.size(), 2u);
  EXPECT_EQ(pack_reads[0], "objects/pack/p.pack 0+12");
  // The first read covers the 12-byte header; a later read from offset 0 would mean that the pack
  // was being fetched from its start again.
  for (size_t i = 1; i < pack_reads.size(); ++i) EXPECT_FALSE(pack_reads[i].starts_with("objects/pack/p.pack 0+"));
}

// Each case must end in its own error and not in a hash mismatch, although the target id is made
// up: the failures occur before there is a result to hash. The first entry starts at offset 12,
// right after the header, so distance 99 points before the file. In the loop, target leads to
// other and back to target, hence offset 12 in the message. In the last case the stored base has 9
// bytes while the delta declares 8.
TEST(PackedObjects, BrokenPacksFailCleanly) {
  const std::string blob = "payload\n";
  const std::string bid = HashObject(ObjectType::Blob, blob).Hex();
  const std::string target(40, '7');
  const std::string other(40, '8');
  const struct {
    const char* name;
    std::vector<PackEntrySpec> entries;
    std::string error;
  } cases[] = {
      {"distance 0", {{.type = 6, .payload = AppendDelta(blob, "x"), .base_distance = 0, .id = target}},
       "invalid ofs delta base"},
      {"distance past the start", {{.type = 6, .payload = AppendDelta(blob, "x"), .base_distance = 99, .id = target}},
       "invalid ofs delta base"},
      {"type 5", {{.type = 5, .payload = blob, .id = target}}, "unsupported pack object type 5"},
      {"type 0", {{.type = 0, .payload = blob, .id = target}}, "unsupported pack object type 0"},
      {"reference deltas in a loop",
       {{.type = 7, .payload = AppendDelta(blob, "x"), .base_id = other, .id = target},
        {.type = 7, .payload = AppendDelta(blob, "y"), .base_id = target, .id = other}},
       "delta chain loops at pack offset 12"},
      {"missing base", {{.type = 7, .payload = AppendDelta(blob, "x"), .base_id = other, .id = target}},
       "file does not exist"},
      {"delta against the wrong base", {{.type = 3, .payload = blob + "!", .id = bid},
                                        {.type = 7, .payload = AppendDelta(blob, "x"), .base_id = bid, .id = target}},
       "delta base size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<MemStore>();
    AddPack(*mem, "p", BuildPack(c.entries));
    auto got = Repository::Open(mem, nullptr)->Object(kCtx, Id(target));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }

  // A chain deeper than the limit ends cleanly.
  {
    // v3 needs two deltas and v2 one, so a depth limit of 1 lies exactly between them: the first
    // lookup must fail and the second succeed.
    const std::string v2 = blob + "x", v3 = v2 + "y";
    std::vector<PackEntrySpec> chain = {
        {.type = 3, .payload = blob, .id = bid},
        {.type = 6, .payload = AppendDelta(blob, "x"), .base_distance = 0, .id = HashObject(ObjectType::Blob, v2).Hex()},
        {.type = 6, .payload = AppendDelta(v2, "y"), .base_distance = 0, .id = HashObject(ObjectType::Blob, v3).Hex()},
    };
    auto first = BuildPack(chain);
    // Same two-pass build as in the test above: the first pack serves only to learn the offsets.
    chain[1].base_distance = first.offsets[1] - first.offsets[0];
    chain[2].base_distance = first.offsets[2] - first.offsets[1];
    auto mem = std::make_shared<MemStore>();
    AddPack(*mem, "p", BuildPack(chain));
    auto shallow = Repository::Open(mem, nullptr, {[](Options& o) { o.MaxDeltaDepth = 1; }});
    EXPECT_EQ(shallow->Object(kCtx, HashObject(ObjectType::Blob, v3)).error().message(),
              "delta chain exceeds 1 entries");
    auto one_delta = shallow->Object(kCtx, HashObject(ObjectType::Blob, v2));
    ASSERT_TRUE(one_delta.has_value()) << one_delta.error().message();
    EXPECT_EQ(one_delta->Data, v2);
  }

  // Damage to the pack file itself.
  auto good = BuildPack({{.type = 3, .payload = blob, .id = bid}});
  const struct {
    const char* name;
    std::string pack;
    std::string error;
  } files[] = {
      {"not a pack", "JUNK" + good.pack.substr(4), "invalid pack file or object offset"},
      {"too short", "PACK", "invalid pack file or object offset"},
      {"cut inside the entry", good.pack.substr(0, 16), "zlib: unexpected end of stream"},
      {"cut before the entry", good.pack.substr(0, 12), "invalid pack file or object offset"},
  };
  // The index stays intact and points to offset 12 in each case. Cutting at 16 leaves the entry's
  // one header byte and three bytes of its compressed stream; cutting at 12 leaves nothing at that
  // offset.
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // Runs each damaged file with the pack kept whole and then read entry by entry, because both
    // paths must report the same error.
    for (size_t whole : {size_t{32} << 20, size_t{0}}) {
      auto mem = std::make_shared<MemStore>();
      mem->files["objects/pack/p.idx"] = good.index;
      mem->files["objects/pack/p.pack"] = f.pack;
      auto repo = Repository::Open(mem, nullptr, {[whole](Options& o) { o.PackWholeBytes = whole; }});
      auto got = repo->Object(kCtx, Id(bid));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), f.error);
    }
  }

  // A packed object beyond the size limit.
  const std::string big(5000, 'b');
  // The 5,000 equal bytes make a small pack, so it is the object's size, not the pack's, that
  // exceeds the limit of 4,096.
  auto mem = std::make_shared<MemStore>();
  AddPack(*mem, "p", BuildPack({{.type = 3, .payload = big, .id = HashObject(ObjectType::Blob, big).Hex()}}));
  auto limited = Repository::Open(mem, nullptr, {WithMaxObjectSize(4096)});
  EXPECT_EQ(limited->Object(kCtx, HashObject(ObjectType::Blob, big)).error().message(),
            "packed object exceeds 4096 bytes");
}

// Warming lists the packs and reads every index (and, for a fetch, every small pack) together; the lookups that
// follow need no request.
TEST(PackedObjects, WarmingReadsWhatLookupsNeedBeforehand) {
  // Three packs with one blob each, so the number of reads equals the number of files touched.
  auto mem = std::make_shared<MemStore>();
  std::vector<std::string> blobs;
  for (int p = 0; p < 3; ++p) {
    blobs.push_back("blob in pack " + std::to_string(p) + "\n");
    AddPack(*mem, "p" + std::to_string(p),
            BuildPack({{.type = 3, .payload = blobs.back(), .id = HashObject(ObjectType::Blob, blobs.back()).Hex()}}));
  }
  auto repo = Repository::Open(mem, nullptr);
  ASSERT_TRUE(repo->Warm(kCtx, false));
  EXPECT_EQ(mem->ReadsOf(".idx").size(), 3u);
  EXPECT_TRUE(mem->ReadsOf(".pack").empty());
  ASSERT_TRUE(repo->Warm(kCtx, true));
  EXPECT_EQ(mem->ReadsOf(".idx").size(), 3u);  // indexes already read are not read again
  EXPECT_EQ(mem->ReadsOf(".pack").size(), 3u);
  // The store logs a read even when the file is missing, so an unchanged count also rules out
  // attempts at loose paths. Directory listings are not logged and therefore not covered by this
  // count.
  const size_t before = mem->reads.size();
  for (const auto& b : blobs) {
    auto got = repo->Object(kCtx, HashObject(ObjectType::Blob, b));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Data, b);
  }
  EXPECT_EQ(mem->reads.size(), before);

  // A pack that cannot be read leaves the lookup that needs it to fail as it would have.
  auto broken = std::make_shared<MemStore>(*mem);
  // The index of p1 remains, so its blob is still listed but can no longer be read. Warming
  // reports the failure, yet the other packs stay usable.
  broken->files.erase("objects/pack/p1.pack");
  auto repo2 = Repository::Open(broken, nullptr);
  EXPECT_FALSE(repo2->Warm(kCtx, true));
  EXPECT_TRUE(repo2->Object(kCtx, HashObject(ObjectType::Blob, blobs[0])));
  EXPECT_FALSE(repo2->Object(kCtx, HashObject(ObjectType::Blob, blobs[1])));
}

// An entry larger than the read window is copied a window at a time: the middle entry to the next entry's start,
// the last one to the pack's checksum. Only the head of such an entry is read to answer Entry.
TEST(PackedObjects, LargeEntriesAreCopiedAWindowAtATime) {
  auto mem = std::make_shared<MemStore>();
  std::vector<std::string> blobs;
  std::vector<PackEntrySpec> specs;
  // The sizes put a tiny entry between two that must exceed the 100-byte window. As 131 and 251
  // share no factor, the first 251 bytes of a large blob are all different, so compression cannot
  // shrink it below the window.
  for (size_t n : {300, 5, 333}) {
    std::string b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>((i * 131 + n) % 251));
    blobs.push_back(b);
    specs.push_back({.type = 3, .payload = b, .id = HashObject(ObjectType::Blob, b).Hex()});
  }
  auto built = BuildPack(specs);
  AddPack(*mem, "p", built);
  // Whole packs are turned off because the window matters only when entries are fetched by range.
  auto repo = Repository::Open(mem, nullptr, {[](Options& o) {
                                 o.PackWholeBytes = 0;
                                 o.PackWindowBytes = 100;
                               }});
  // An entry's length is not stored in the pack, so its end is derived: the start of the next
  // entry or, for the last one, the start of the 20-byte SHA-1 that closes the pack.
  const std::vector<uint64_t> ends = {built.offsets[1], built.offsets[2], built.pack.size() - 20};
  for (size_t k : {0, 2}) {
    mem->reads.clear();
    auto e = repo->Entry(kCtx, HashObject(ObjectType::Blob, blobs[k]), true);
    ASSERT_TRUE(e && *e) << (e ? "" : e.error().message());
    EXPECT_TRUE((*e)->Partial);
    // Entry fetches 64 bytes from the entry's start and marks the result Partial; the rest is left
    // to CopyEntry.
    EXPECT_EQ(mem->ReadsOf(".pack").back(), fmt::format("objects/pack/p.pack {}+64", built.offsets[k]));
    std::string copied;
    size_t pieces = 0;
    // The callback gets the pieces in order and returns a status; joined together they must equal
    // the stored entry, header and compressed data included, with nothing inflated on the way.
    ASSERT_TRUE(repo->CopyEntry(kCtx, **e, [&](std::string_view b) {
      EXPECT_LE(b.size(), 100u);
      copied += b;
      ++pieces;
      return Status{};
    }));
    EXPECT_EQ(copied, built.pack.substr(built.offsets[k], ends[k] - built.offsets[k]));
    EXPECT_GT(pieces, 1u);
  }
  // A small entry is whole as it is.
  auto small = repo->Entry(kCtx, HashObject(ObjectType::Blob, blobs[1]), true);
  ASSERT_TRUE(small && *small);
  // An entry that is not Partial already carries its complete stored bytes, so no CopyEntry is
  // needed.
  EXPECT_FALSE((*small)->Partial);
  EXPECT_EQ((*small)->Bytes, built.pack.substr(built.offsets[1], ends[1] - built.offsets[1]));
}

// The offsets below follow the index layout for one object: 8 bytes of signature and version,
// 1,024 of fan-out table, 20 of id, 4 of CRC, 4 of offset and 40 at the end.
TEST(PackIndex, RejectsBadIndexes) {
  const std::string blob = "x";
  auto good = BuildPack({{.type = 3, .payload = blob, .id = HashObject(ObjectType::Blob, blob).Hex()}}).index;
  std::string v3 = good;
  // Byte 7 is the low byte of the big-endian version number.
  v3[7] = 3;
  std::string many = good;  // claims 0xffff objects in the last fan-out entry
  // The last fan-out entry is the total number of objects. Setting its two low bytes claims 65,535
  // ids, far more than the file can hold.
  many[8 + 255 * 4 + 2] = static_cast<char>(0xff);
  many[8 + 255 * 4 + 3] = static_cast<char>(0xff);
  std::string large = good;  // the offset points into the table of large offsets, which is absent
  // The top bit of a 4-byte offset says that the remaining bits are a position in the table of
  // 8-byte offsets. Entry offset 12 thus becomes position 12 of that table.
  large[8 + 1024 + 20 + 4] = static_cast<char>(0x80);
  // Drops the 40 closing bytes, so the file ends with the offset itself.
  large.resize(8 + 1024 + 20 + 4 + 4);
  const struct {
    std::string index;
    std::string error;
  } cases[] = {
      {good.substr(0, 1000), "unsupported or truncated pack index"},
      {"XXXX" + good.substr(4), "unsupported or truncated pack index"},
      {v3, "unsupported pack index version 3"},
      {many, "truncated pack index object ids"},
      {good.substr(0, 8 + 1024 + 20 + 2), "truncated pack index CRC table"},
      {good.substr(0, 8 + 1024 + 20 + 4 + 2), "truncated pack index offsets"},
      {large, "truncated pack index large offsets"},
  };
  // The requested id is in no index. The lookup must still report the damaged index by its path,
  // since answering "not found" would hide that the object might be listed there.
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemStore>();
    mem->files["objects/pack/x.idx"] = c.index;
    auto got = Repository::Open(mem, nullptr)->Object(kCtx, Id(std::string(40, '5')));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "parse objects/pack/x.idx: " + c.error);
  }
}

TEST(Delta, CopiesInsertsAndChecks) {
  // The base is longer than 65,536 bytes, so the copy below stays inside it and still leaves a
  // remainder uncopied.
  const std::string base(70000, 'b');
  // A copy without size bytes copies 65,536 bytes.
  std::string full = DeltaVarint(base.size()) + DeltaVarint(65536) + static_cast<char>(0x80);
  auto copied = ApplyDelta(base, full);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->size(), 65536u);

  const std::string b = "abcdef";
  // Writes the correct base size with a chosen result size, so that a case fails at its
  // instruction and not at the base check.
  auto head = [&](uint64_t result) { return DeltaVarint(b.size()) + DeltaVarint(result); };
  const struct {
    std::string delta;
    const char* error;  // null: success with want
    std::string want;
  } cases[] = {
      {head(5) + "\x91\x01\x03" + "\x02XY", nullptr, "bcdXY"},  // copy offset 1 size 3, insert "XY"
      {DeltaVarint(5) + DeltaVarint(1), "delta base size mismatch", ""},
      {head(1u << 20), "delta result exceeds 1000 bytes", ""},
      {head(3) + "\x81", "truncated delta copy offset", ""},
      {head(3) + "\x90", "truncated delta copy size", ""},
      {head(3) + "\x91\x05\x03", "delta copy exceeds base object", ""},
      {head(2) + "\x90\x03", "delta copy exceeds declared result size", ""},
      {head(1) + std::string(1, '\0'), "invalid delta insert", ""},
      {head(3) + "\x05XY", "invalid delta insert", ""},
      {head(1) + "\x02XY", "delta insert exceeds declared result size", ""},
      {head(4) + "\x02XY", "delta result size mismatch", ""},
      {std::string(9, '\x80') + "\x01", "delta varint overflow", ""},
      {"\x86", "truncated delta varint", ""},
      {DeltaVarint(6), "truncated delta varint", ""},
  };
  // In 0x91 the bit 0x01 announces an offset byte and 0x10 a size byte, so 91 01 03 copies "bcd".
  // With 91 05 03 the copy would end at 8 in a base of 6 bytes. The 1 MiB case has no instructions
  // at all, which shows that the limit is applied to the declared size before anything is built.
  for (const auto& c : cases) {
    auto got = ApplyDelta(b, c.delta, 1000);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The commit mixes valid and odd headers: the unparsable second parent is skipped, outer spaces
// around a name are trimmed while inner ones stay, and the indented signature line does not end
// the headers.
TEST(ParsedObjects, CommitsAndSignatures) {
  const std::string tree(40, 'a'), parent(40, 'b');
  auto c = ParseCommitData(ObjectId(), "tree " + tree + "\nparent " + parent + "\nparent zz\nauthor  Grace  Brewster Hopper  "
                                  "<grace@navy.mil> 1700000000 -0500\ncommitter Bot\ngpgsig -----BEGIN\n more\n\n"
                                  "\n  \n  Fix the thing  \n\nDetails.\n\n\n");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Tree, Id(tree));
  EXPECT_EQ(c->Parents, std::vector<ObjectId>{Id(parent)});
  EXPECT_EQ(c->Author.Name, "Grace  Brewster Hopper");
  EXPECT_EQ(c->Author.Email, "grace@navy.mil");
  EXPECT_EQ(c->Author.When, 1700000000);
  EXPECT_EQ(c->Author.Zone, "-0500");
  EXPECT_EQ(c->Committer.Name, "Bot");
  EXPECT_EQ(c->Committer.Email, "");
  // The summary is the first line with visible text, trimmed. The message keeps its leading blank
  // lines and loses only the trailing newlines.
  EXPECT_EQ(c->Summary, "Fix the thing");
  EXPECT_EQ(c->Message, "\n  \n  Fix the thing  \n\nDetails.");

  EXPECT_EQ(ParseCommitData(ObjectId(), "parent " + parent + "\n\nmsg").error().message(), "commit missing valid tree");
  EXPECT_EQ(ParseCommitData(ObjectId(), "tree nonsense\n\nmsg").error().message(), "commit missing valid tree");

  const struct {
    const char* text;
    Signature want;
  } sigs[] = {
      {"A B <a@b> 12 +0100", {"A B", "a@b", 12, "+0100"}},
      {"A B <a@b> soon +0100", {"A B", "a@b", 0, "+0100"}},
      {"A B <a@b>", {"A B", "a@b", 0, ""}},
      {"  Just A Name  ", {"Just A Name", "", 0, ""}},
      {"odd> <order", {"odd> <order", "", 0, ""}},
  };
  // A signature is parsed without failing: an unreadable time becomes 0 while the zone after it is
  // kept, and text without a proper <...> pair is taken as the name in full.
  for (const auto& s : sigs) {
    auto got = ParseSignature(s.text);
    EXPECT_EQ(got.Name, s.want.Name) << s.text;
    EXPECT_EQ(got.Email, s.want.Email) << s.text;
    EXPECT_EQ(got.When, s.want.When) << s.text;
    EXPECT_EQ(got.Zone, s.want.Zone) << s.text;
  }
}

// Each entry is mode, space, name, zero byte and 20 raw id bytes. The zero byte is appended as a
// string of its own because a literal would end there.
TEST(ParsedObjects, TreesAndTags) {
  const std::string raw(20, '\x11');
  auto t = ParseTree("40000 dir" + std::string(1, '\0') + raw + "160000 mod" + std::string(1, '\0') + raw);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].Type, ObjectType::Tree);
  EXPECT_EQ((*t)[0].OID, Id(std::string(40, '1')));
  // A gitlink has the type Blob, so code that walks trees must ask IsGitlink before treating the
  // entry as a stored blob.
  EXPECT_EQ((*t)[1].Type, ObjectType::Blob);
  EXPECT_TRUE((*t)[1].IsGitlink());
  const std::pair<std::string, const char*> bad[] = {
      {"100644", "invalid tree entry mode"},
      {" name" + std::string(1, '\0') + raw, "invalid tree entry mode"},
      {"100644 name", "invalid tree entry name"},
      {"100644 name" + std::string(1, '\0') + raw.substr(0, 19), "truncated tree entry object id"},
  };
  // The cases break off at successive points: no space after the mode, an empty mode, no zero byte
  // after the name, and an id one byte short.
  for (const auto& [data, error] : bad) EXPECT_EQ(ParseTree(data).error().message(), error);

  EXPECT_EQ(*TagTarget("object " + std::string(40, 'C') + "\ntype commit\n"), Id(std::string(40, 'c')));
  EXPECT_EQ(TagTarget("type commit\ntag v1\n").error().message(), "tag missing object");
}

// Neither the blob nor the foreign commit is stored, so the walk would fail if it tried to read
// them.
TEST(Reachability, NamesBlobsWithoutReadingThemAndSkipsGitlinks) {
  auto mem = std::make_shared<MemStore>();
  const std::string absent_blob(40, 'a'), foreign_commit(40, 'f');
  std::string tree_data = "100644 file" + std::string(1, '\0') + RawOf(absent_blob) + "160000 sub" +
                          std::string(1, '\0') + RawOf(foreign_commit);
  // Objects are built from the tree upwards because the commit's text contains the tree's id and
  // the tag's text the commit's.
  const ObjectId tree = HashObject(ObjectType::Tree, tree_data);
  mem->PutLoose(ObjectType::Tree, tree_data);
  const std::string commit_data = "tree " + tree.Hex() + "\nauthor A <a> 1 +0000\ncommitter A <a> 1 +0000\n\nm\n";
  const ObjectId commit = HashObject(ObjectType::Commit, commit_data);
  mem->PutLoose(ObjectType::Commit, commit_data);
  const std::string tag_data = "object " + commit.Hex() + "\ntype commit\ntag v1\n\nmsg\n";
  const ObjectId tag = HashObject(ObjectType::Tag, tag_data);
  mem->PutLoose(ObjectType::Tag, tag_data);
  auto repo = Repository::Open(mem, nullptr);

  auto got = ReachableObjects(kCtx, *repo, {tag}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Commits first, then tags, trees and blobs.
  EXPECT_EQ(*got, (std::vector<ObjectId>{commit, tag, tree, Id(absent_blob)}));

  // Excluding the commit also removes the tree and the blob reached through it; the tag remains
  // because nothing excluded leads to it.
  auto none = ReachableObjects(kCtx, *repo, {tag}, {commit});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::vector<ObjectId>{tag});

  // Commit follows the tag to its target and returns the commit's own id. A tree leads to no
  // commit and is an error that names the id asked for.
  EXPECT_EQ(repo->Commit(kCtx, tag)->OID, commit);
  EXPECT_EQ(repo->Commit(kCtx, tree).error().message(), tree.Hex() + " is not a commit");
}

}  // namespace
}  // namespace morrowfen::repository
