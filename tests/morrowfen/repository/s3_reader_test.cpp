// The reader over the S3 store: a repository written by git, copied into moto's S3, read back through both ways
// of reading packs.
#include <gtest/gtest.h>

#include "morrowfen/repository/git_fixture.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/s3_test_client.h"
#include "morrowfen/store/dir_store.h"
#include "morrowfen/store/s3/s3_store.h"
#include "support/s3_fixture.h"

namespace morrowfen::repository {
namespace {

using skarnolith::platform::Context;
using skarnolith::testing::S3Fixture;
using skarnolith::testing::TempDir;

TEST(S3Reader, ReadsAPackedRepositoryFromS3) {
  std::string why;
  auto* fx = skarnolith::testing::SharedS3Fixture(&why);
  ASSERT_NE(fx, nullptr) << why;
  TempDir dir;
  const std::string tip = testing::MakeHistory(dir, 10);
  testing::MustGit(dir.path(), {"gc", "-q", "--aggressive"});
  auto want = testing::AllObjects(dir.path());

  const Context ctx = Context::Background();
  auto s3 = store::s3::Store::New(morrowfen::testing::FixtureClient(*fx), S3Fixture::kBucket,
                                  skarnolith::testing::UniquePrefix("reader"));
  ASSERT_TRUE(s3.has_value());
  store::DirStore local(dir.Join(".git"));
  for (const char* top : {"objects", "refs"}) {
    auto paths = local.List(ctx, top);
    ASSERT_TRUE(paths.has_value());
    for (const auto& path : *paths) ASSERT_TRUE((*s3)->Write(ctx, path, *local.Read(ctx, path)));
  }
  ASSERT_TRUE((*s3)->Write(ctx, "packed-refs", *local.Read(ctx, "packed-refs")));
  EXPECT_EQ((*s3)->ListRefs(ctx)->at("refs/heads/main"), tip);

  for (size_t whole : {size_t{32} << 20, size_t{0}}) {
    SCOPED_TRACE(whole == 0 ? "entry by entry" : "whole pack");
    fx->Reset();
    auto repo = Repository::Open(*s3, *s3, {[whole](Options& o) { o.PackWholeBytes = whole; }});
    for (const auto& [id, obj] : want) {
      auto got = repo->Object(ctx, *ObjectId::Parse(id));
      ASSERT_TRUE(got.has_value()) << id << ": " << got.error().message();
      EXPECT_TRUE(got->Data == obj.data) << id;
    }
    std::vector<std::string> pack_ranges;
    for (const auto& r : fx->Requests()) {
      if (r[1].get<std::string>().ends_with(".pack")) pack_ranges.push_back(r[3].value("Range", ""));
    }
    if (whole == 0) {
      // The header, then one ranged read per entry needed.
      ASSERT_GT(pack_ranges.size(), 2u);
      EXPECT_EQ(pack_ranges[0], "bytes=0-11");
    } else {
      // One read from the start, bounded by the size kept whole.
      EXPECT_EQ(pack_ranges, std::vector<std::string>{"bytes=0-33554432"});
    }
  }
}

}  // namespace
}  // namespace morrowfen::repository
