/*
 * Runs the S3 store against a shared S3 fixture and judges it both by the values it returns and by
 * the requests the fixture recorded. Tests work under a key prefix of their own, so objects left
 * by one are not seen by another. Many of them set up state, empty the request log, act, and then
 * count or match what was sent. Injected failures show which answers are retried, which become
 * conflicts and which reach the caller as errors. The last test races threads on one ref to show
 * that a swap has a single winner.
 */
#include "morrowfen/store/s3/s3_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <thread>

#include "aws/s3.h"
#include "morrowfen/s3_test_client.h"
#include "support/s3_fixture.h"

namespace morrowfen::store::s3 {
namespace {

using skarnolith::platform::Context;
using skarnolith::testing::S3Fixture;
using skarnolith::testing::SharedS3Fixture;
using skarnolith::testing::UniquePrefix;

// Well-formed ids of forty characters. The swaps below accept kZero and the empty string alike for
// "the ref does not exist".
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c'), kZero(40, '0');

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fx_ = SharedS3Fixture(&why);
    ASSERT_NE(fx_, nullptr) << why;
    client_ = testing::FixtureClient(*fx_);
    prefix_ = UniquePrefix("repo");
    // The slashes around the prefix are deliberate: the store has to strip them, and
    // NewChecksItsArguments compares its prefix() with the bare prefix_.
    auto s = Store::New(client_, S3Fixture::kBucket, "/" + prefix_ + "/");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
    // Starts the log empty, so that Requests() reports only what the test itself causes.
    fx_->Reset();
  }
  // The requests since SetUp (or the last call), as "METHOD path" plus the conditional headers.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // A recorded request is indexed by position: 0 is the method, 1 the path and 3 the headers.
    for (const auto& r : fx_->Requests()) {
      std::string line = r[0].get<std::string>() + " " + r[1].get<std::string>();
      for (const char* h : {"If-Match", "If-None-Match"}) {
        if (r[3].contains(h)) line += std::string(" ") + h + "=" + r[3][h].get<std::string>();
      }
      out.push_back(line);
    }
    // Each call opens a new window on the log. Tests also call this and drop the result, to forget
    // the requests of their setup.
    fx_->Reset();
    return out;
  }
  // The path as it shows in the request log: a slash, the bucket, the prefix, then the store path.
  std::string Key(const std::string& path) { return "/" + std::string(S3Fixture::kBucket) + "/" + prefix_ + "/" + path; }

  Context ctx_ = Context::Background();
  S3Fixture* fx_ = nullptr;
  std::shared_ptr<skarnolith::aws::S3Client> client_;
  std::string prefix_;
  std::shared_ptr<Store> store_;
};

// A file larger than one part goes up in parts, each read as it is sent and no larger than a part; small files go
// up whole. Both read back as written.
TEST_F(S3StoreTest, CreateFromPiecesUploadsLargeFilesInParts) {
  // One and a half parts beyond the threshold, so this file has to take the multipart route.
  std::string large(Store::kMultipartBytes + 3 * Store::kPartBytes / 2, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 8);
  for (const std::string& data : {large, std::string("small pack")}) {
    std::mutex mu;
    size_t largest = 0, total = 0;
    auto st = store_->CreateFromPieces(ctx_, "objects/pack/p.pack", data.size(), [&](uint64_t at, size_t n) {
      // The lock allows the callback to run on several threads at once. The counters add up the
      // sizes asked for, not the bytes returned: substr shortens a request that runs past the end,
      // but total would still show the excess.
      std::lock_guard lock(mu);
      largest = std::max(largest, n);
      total += n;
      return Result<std::string>(data.substr(at, n));
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(total, data.size());
    EXPECT_LE(largest, data.size() > Store::kMultipartBytes ? Store::kPartBytes : data.size());
    auto back = store_->Read(ctx_, "objects/pack/p.pack");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == data) << back->size();
    // Both rounds use the same key, so the first file must be gone before the second is created.
    ASSERT_TRUE(store_->Delete(ctx_, "objects/pack/p.pack"));
  }
  // A piece that cannot be read fails the upload.
  auto failed = store_->CreateFromPieces(ctx_, "objects/pack/q.pack", large.size(), [](uint64_t, size_t) {
    return Result<std::string>(std::unexpected(skarnolith::platform::Error("read temporary pack file: gone")));
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("gone"), std::string::npos) << failed.error().message();
  // After the failure no object may be visible under the key, not even a partial one.
  EXPECT_TRUE(store_->Read(ctx_, "objects/pack/q.pack").error().Is(ErrNotFound));
}

TEST_F(S3StoreTest, NewChecksItsArguments) {
  EXPECT_EQ(Store::New(nullptr, "b", "").error().message(), "S3 client is required");
  EXPECT_EQ(Store::New(client_, "  ", "").error().message(), "S3 bucket is required");
  auto bad = Store::New(client_, "b", "a/../../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "S3 prefix: morrowfen invalid store path: path escapes store root");
  EXPECT_EQ(store_->prefix(), prefix_);
  EXPECT_EQ(*store_->ObjectName("refs/heads/main"), prefix_ + "/refs/heads/main");
  // Blanks around the bucket are trimmed, and a prefix of only slashes and blanks counts as none,
  // so object names get no leading slash.
  auto bare = Store::New(client_, " b ", " // ");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)->bucket(), "b");
  EXPECT_EQ(*(*bare)->ObjectName("packed-refs"), "packed-refs");
}

TEST_F(S3StoreTest, PlainOperations) {
  ASSERT_TRUE(store_->Write(ctx_, "refs/heads/main", kA + "\n"));
  ASSERT_TRUE(store_->Write(ctx_, "refs/heads/feature/x", kB + "\n"));
  ASSERT_TRUE(store_->Write(ctx_, "refs/tags/v1", kC + "\n"));
  ASSERT_TRUE(store_->Write(ctx_, "objects/pack/p.pack", "PACK-bytes"));
  // A folder marker, as consoles create them.
  ASSERT_TRUE(client_->PutObject(ctx_, {.Bucket = S3Fixture::kBucket, .Key = prefix_ + "/refs/heads/"}));

  auto heads = store_->List(ctx_, "refs/heads");
  ASSERT_TRUE(heads.has_value()) << heads.error().message();
  EXPECT_EQ(*heads, (std::vector<std::string>{"refs/heads/feature/x", "refs/heads/main"}));
  auto all = store_->List(ctx_, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);

  EXPECT_EQ(*store_->Read(ctx_, "refs/heads/main"), kA + "\n");
  // The arguments are offset and length. In the ten bytes of PACK-bytes, offset 2 with length 3
  // gives CK-, length 0 means up to the end, and an offset past the end gives an empty result, not
  // an error.
  EXPECT_EQ(*store_->ReadRange(ctx_, "objects/pack/p.pack", 2, 3), "CK-");
  EXPECT_EQ(*store_->ReadRange(ctx_, "objects/pack/p.pack", 5, 0), "bytes");
  EXPECT_EQ(*store_->ReadRange(ctx_, "objects/pack/p.pack", 50, 4), "");

  auto missing = store_->Read(ctx_, "refs/heads/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "file does not exist");

  ASSERT_TRUE(store_->Delete(ctx_, "refs/tags/v1"));
  // Deletion is idempotent, so a caller may repeat it without first checking that the file is
  // there.
  ASSERT_TRUE(store_->Delete(ctx_, "refs/tags/v1"));  // already gone: still success
  EXPECT_TRUE(store_->Read(ctx_, "refs/tags/v1").error().Is(ErrNotFound));
}

TEST_F(S3StoreTest, ListFollowsContinuation) {
  std::vector<std::string> want;
  // The directory names count down from c8 to c4, so the files are written in reverse order and
  // the expected list has to be sorted.
  for (int i = 0; i < 5; ++i) want.push_back(fmt::format("objects/{:02x}/{:038d}", 200 - i, i));
  for (const auto& p : want) ASSERT_TRUE(store_->Write(ctx_, p, "x"));
  std::sort(want.begin(), want.end());
  fx_->PageSize(2);
  fx_->Reset();
  auto got = store_->List(ctx_, "objects/");
  // The fixture is shared between tests, so the page size is put back before an assertion can
  // leave this one early.
  fx_->PageSize(0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
  // Five keys at two a page come as 2, 2 and 1, which takes three requests.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(S3StoreTest, PathsLeavingThePrefixSendNothing) {
  for (const char* path : {"../other/refs/heads/main", "%2e%2e/other", "refs/../../x", "/abs", "a\\b", "a%2F%2Fb"}) {
    SCOPED_TRACE(path);
    auto r = store_->Read(ctx_, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidPath));
    EXPECT_FALSE(store_->Write(ctx_, path, "x").has_value());
    EXPECT_FALSE(store_->List(ctx_, path).has_value());
    // The refs/ in front makes the first path refs/../other/refs/heads/main, so the ref name must
    // be checked as a whole and not only by how it begins.
    EXPECT_FALSE(store_->CompareAndSwapRef(ctx_, std::string("refs/") + path, "", kA).has_value());
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(S3StoreTest, CompareAndSwapRefMovesOnlyFromTheExpectedValue) {
  const std::string ref = "refs/heads/main";
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, ref, kZero, kA));
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "PUT " + Key(ref) + " If-None-Match=*");
  EXPECT_EQ(*store_->Read(ctx_, ref), kA + "\n");

  // The rows share one ref and depend on their order: it starts at kA, the third row moves it to
  // kB, and the fifth deletes it, which makes the sixth an update of a missing ref.
  const struct {
    std::string old_id, new_id;
    bool ok;
  } steps[] = {
      {"", kB, false},                      // create over an existing ref
      {kC, kB, false},                      // stale old value
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kB, true},  // ids compare without regard to case
      {kA, kC, false},                      // the old value is gone now
      {kB, "", true},                       // delete
      {kB, kC, false},                      // update of a missing ref
      {kZero, "", true},                    // delete of a missing ref
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.old_id + " -> " + s.new_id);
    auto st = store_->CompareAndSwapRef(ctx_, ref, s.old_id, s.new_id);
    EXPECT_EQ(st.has_value(), s.ok);
    if (!s.ok) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(ErrConflict));
      EXPECT_EQ(st.error().message(), "morrowfen store conflict");
    }
  }
  EXPECT_TRUE(store_->Read(ctx_, ref).error().Is(ErrNotFound));
  // Deleting a missing ref wrote nothing.
  Requests();
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, ref, "", ""));
  // Reading to learn that the ref is absent is allowed; a PUT or DELETE here would be a needless
  // write.
  for (const auto& r : Requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
}

TEST_F(S3StoreTest, ConditionalWritesCarryTheEntityTag) {
  const std::string ref = "refs/heads/main";
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, ref, "", kA));
  Requests();
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, ref, kA, kB));
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  // If-Match makes S3 refuse the write when the object is no longer the one with that tag. Without
  // it, a change made between comparing the old value and writing the new one would be
  // overwritten.
  EXPECT_TRUE(reqs.back().starts_with("PUT " + Key(ref) + " If-Match=\"")) << reqs.back();
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, ref, kB, kZero));
  reqs = Requests();
  EXPECT_TRUE(reqs.back().starts_with("DELETE " + Key(ref) + " If-Match=\"")) << reqs.back();
}

TEST_F(S3StoreTest, LostConditionalWritesAreConflicts) {
  const std::string ref = "refs/heads/main";
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, ref, "", kA));
  // S3 answers a write that lost to a concurrent delete with "not found"; a precondition failure is never retried.
  for (int status : {404, 412, 409}) {
    SCOPED_TRACE(status);
    // The injected failure survives the log reset in Requests(); it is used up by the PUT of the
    // swap that follows.
    fx_->Fail(status, 1, "PUT");
    Requests();
    auto st = store_->CompareAndSwapRef(ctx_, ref, kA, kB);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().message();
    int puts = 0;
    for (const auto& r : Requests()) puts += r.starts_with("PUT ");
    // The client may try four times, yet a single PUT is sent for each of these answers, 409
    // included. Create treats 409 differently and asks again.
    EXPECT_EQ(puts, 1);
  }
  // The injected answers took the place of the writes, so the ref still has its first value.
  EXPECT_EQ(*store_->Read(ctx_, ref), kA + "\n");
  // Another failure is an access error naming the operation, the bucket and the key; no secret appears.
  fx_->Fail(403, 1, "PUT");
  auto st = store_->CompareAndSwapRef(ctx_, ref, kA, kB);
  ASSERT_FALSE(st.has_value());
  // A refusal of access must not look like a lost race, or a caller could go on retrying with a
  // fresh old value.
  EXPECT_FALSE(st.error().Is(ErrConflict));
  EXPECT_TRUE(st.error().message().starts_with("update ref s3://test-bucket/" + prefix_ + "/" + ref + ": "))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("test-secret"), std::string::npos);
}

// The write goes through but its answer is a server error; the client sends it again, and the second attempt fails
// its precondition against the first one's result. The update happened, so it succeeds.
TEST_F(S3StoreTest, AWriteWhoseSuccessWasHiddenByAServerErrorSucceeds) {
  const std::string ref = "refs/heads/main";
  ASSERT_TRUE(store_->Write(ctx_, "packed-refs", kC + " refs/heads/packed\n"));
  // The first three rows take one ref from missing to kA, to kB and back to missing, so their
  // order matters. The last ref exists only in packed-refs, so deleting it rewrites that file with
  // a PUT instead of sending a DELETE.
  const struct {
    std::string ref, old_id, new_id, method, match;
  } steps[] = {
      {ref, "", kA, "PUT", "/refs/heads/main"},             // create
      {ref, kA, kB, "PUT", "/refs/heads/main"},             // update
      {ref, kB, "", "DELETE", "/refs/heads/main"},          // delete
      {"refs/heads/packed", kC, "", "PUT", "/packed-refs"},  // delete of a packed ref
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.ref + " " + s.old_id + " -> " + s.new_id);
    // Unlike Fail, this lets the request take effect and then replaces its answer. On the create,
    // the first PUT stores kA, and the repeated one meets If-None-Match=* with the ref already
    // there.
    fx_->FailAfterServing(500, 1, s.method, prefix_ + s.match);
    Requests();
    auto st = store_->CompareAndSwapRef(ctx_, s.ref, s.old_id, s.new_id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    int writes = 0;
    for (const auto& r : Requests()) writes += r.starts_with(s.method + " ");
    EXPECT_EQ(writes, 2);  // the hidden success and the attempt that found it
  }
  auto refs = store_->ListRefs(ctx_);
  ASSERT_TRUE(refs.has_value());
  EXPECT_TRUE(refs->empty());
}

TEST_F(S3StoreTest, ThrottlingAndServerErrorsAreRetried) {
  ASSERT_TRUE(store_->Write(ctx_, "objects/aa/x", "data"));
  Requests();
  fx_->Fail(503, 2);
  auto r = store_->Read(ctx_, "objects/aa/x");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "data");
  // Two refused reads and the one that succeeded; the setup write was dropped from the log
  // beforehand.
  EXPECT_EQ(Requests().size(), 3u);
  // Four failures match the client's default of four attempts, so the last error reaches the
  // caller, with the operation and key put in front of the client's own message.
  fx_->Fail(500, 4);
  auto failed = store_->Read(ctx_, "objects/aa/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "read s3://test-bucket/" + prefix_ + "/objects/aa/x: S3 GetObject failed: HTTP 500: InternalError: "
            "injected failure");
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(S3StoreTest, PackedRefsCanMoveAndBeDeleted) {
  // The line starting with ^ belongs to the ref above it, here refs/tags/v1, and is not a ref of
  // its own.
  const std::string packed = "# pack-refs with: peeled fully-peeled sorted\n" + kA + " refs/heads/main\n" + kB +
                             " refs/tags/v1\n^" + kC + "\n" + kC + " refs/heads/other\n";
  ASSERT_TRUE(store_->Write(ctx_, "packed-refs", packed));
  ASSERT_TRUE(store_->Write(ctx_, "refs/heads/other", kA + "\n"));  // the loose value takes precedence
  // A loose file without a valid id is left out of the listing and does not make it fail.
  ASSERT_TRUE(store_->Write(ctx_, "refs/heads/junk", "not an id\n"));

  auto refs = store_->ListRefs(ctx_);
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  EXPECT_EQ(*refs, (RefMap{{"refs/heads/main", kA}, {"refs/heads/other", kA}, {"refs/tags/v1", kB}}));

  // A packed-only ref has its packed value: creating it conflicts, moving it creates its own file.
  EXPECT_TRUE(store_->CompareAndSwapRef(ctx_, "refs/heads/main", "", kB).error().Is(ErrConflict));
  Requests();
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, "refs/heads/main", kA, kB));
  // No loose file exists yet, so there is no tag to match. The condition on absence does that
  // work: of two writers that both saw only the packed value, one can create the file.
  EXPECT_EQ(Requests().back(), "PUT " + Key("refs/heads/main") + " If-None-Match=*");
  EXPECT_EQ(store_->ListRefs(ctx_)->at("refs/heads/main"), kB);

  // Deleting drops the packed line (and its peeled line), so an older packed value cannot come back.
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, "refs/tags/v1", kB, ""));
  // This ref has a loose value kA and an older packed value kC, and the delete has to remove both.
  ASSERT_TRUE(store_->CompareAndSwapRef(ctx_, "refs/heads/other", kA, ""));
  refs = store_->ListRefs(ctx_);
  EXPECT_EQ(*refs, (RefMap{{"refs/heads/main", kB}}));
  // The header line and the line for refs/heads/main stay as they were, although that ref has
  // since moved to kB in its loose file.
  EXPECT_EQ(*store_->Read(ctx_, "packed-refs"),
            "# pack-refs with: peeled fully-peeled sorted\n" + kA + " refs/heads/main\n");
}

TEST_F(S3StoreTest, CompareAndSwapObject) {
  const std::string path = "locks/state";
  // Exists is compared as well as Data: expecting content conflicts with a missing object, and
  // expecting absence conflicts with one that is there. A conflict leaves the stored bytes alone,
  // so "one" is still there for the last swap.
  EXPECT_TRUE(store_->CompareAndSwap(ctx_, path, {.Exists = true, .Data = "x"}, "one").error().Is(ErrConflict));
  ASSERT_TRUE(store_->CompareAndSwap(ctx_, path, {.Exists = false, .Data = ""}, "one"));
  EXPECT_TRUE(store_->CompareAndSwap(ctx_, path, {.Exists = false, .Data = ""}, "two").error().Is(ErrConflict));
  EXPECT_TRUE(store_->CompareAndSwap(ctx_, path, {.Exists = true, .Data = "other"}, "two").error().Is(ErrConflict));
  ASSERT_TRUE(store_->CompareAndSwap(ctx_, path, {.Exists = true, .Data = "one"}, "two"));
  EXPECT_EQ(*store_->Read(ctx_, path), "two");
}

// Received objects are created, never replaced: the write is conditional on absence, an existing object keeps its
// bytes and counts as success, and any other refusal is an error naming the key.
TEST_F(S3StoreTest, CreateKeepsAnExistingObject) {
  const std::string path = "objects/ab/cdef";
  ASSERT_TRUE(store_->Create(ctx_, path, "first"));
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "PUT " + Key(path) + " If-None-Match=*");
  ASSERT_TRUE(store_->Create(ctx_, path, "second"));
  EXPECT_EQ(*store_->Read(ctx_, path), "first");
  fx_->Fail(403, 1, "PUT");
  auto st = store_->Create(ctx_, "objects/ab/other", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("write s3://test-bucket/" + prefix_ + "/objects/ab/other: "))
      << st.error().message();
  // A concurrent write of the same key under way (409) is asked again until it settles, within the retry budget.
  Requests();
  // Two busy answers and then a success make the three PUTs counted below.
  fx_->Fail(409, 2, "PUT");
  ASSERT_TRUE(store_->Create(ctx_, "objects/ab/third", "y"));
  EXPECT_EQ(*store_->Read(ctx_, "objects/ab/third"), "y");
  int puts = 0;
  for (const auto& r : Requests()) puts += r.starts_with("PUT ");
  EXPECT_EQ(puts, 3);
  // Four busy answers exhaust the attempts. The caller then gets the conditional conflict error,
  // not the success that an existing object would give, because nothing was stored.
  fx_->Fail(409, 4, "PUT");
  auto busy = store_->Create(ctx_, "objects/ab/fourth", "z");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(skarnolith::aws::kS3ConditionalConflict)) << busy.error().message();
  EXPECT_FALSE(store_->Read(ctx_, "objects/ab/fourth").has_value());
}

TEST_F(S3StoreTest, ConcurrentWritersOnOneRefLoseNoUpdate) {
  constexpr int kWriters = 16, kRounds = 4;
  const std::string ref = "refs/heads/main";
  std::string current;  // written only between rounds
  std::vector<int> wins(kRounds, 0);
  std::vector<std::string> winner(kRounds);
  std::mutex mu;
  std::barrier round_done(kWriters, [&]() noexcept {});
  // Two barriers keep rounds apart. After round_done, writer 0 stores the new current value and
  // only then arrives here, so no writer can start the next round with the old one.
  std::barrier round_start(kWriters);
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        round_start.arrive_and_wait();
        // The id is unique to its round and writer and has forty characters: round 1, writer 10
        // gives 010a followed by 36 times e.
        std::string mine = fmt::format("{:02x}{:02x}", r, w) + std::string(36, 'e');
        std::string from;
        {
          std::lock_guard l(mu);
          from = current;
        }
        // In round 0 the old value is empty, so the writers race to create the ref; in later
        // rounds they race to move it from the previous winner's id.
        auto st = store_->CompareAndSwapRef(ctx_, ref, from, mine);
        {
          std::lock_guard l(mu);
          if (st) {
            ++wins[r];
            winner[r] = mine;
          } else {
            // A fatal assertion would return from the thread before it reached round_done and
            // leave the others waiting there.
            EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().message();
          }
        }
        round_done.arrive_and_wait();
        if (w == 0) {
          std::lock_guard l(mu);
          current = winner[r];
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the results can be read below without the lock.
  threads.clear();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(wins[r], 1) << "round " << r;
  EXPECT_EQ(*store_->Read(ctx_, ref), winner[kRounds - 1] + "\n");
}

}  // namespace
}  // namespace morrowfen::store::s3
