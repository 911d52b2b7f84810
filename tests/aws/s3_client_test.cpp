/*
 * Checks the S3 client from its pure parts up to real requests. Object URLs and XML answers are
 * tested on fixed strings, with no network. The last test then takes one object through its life
 * on a shared fixture: created, read whole and in part, deleted and found missing. Its steps
 * depend on each other, as the ETag from the first put is needed for the delete.
 */
#include "aws/s3.h"

#include <gtest/gtest.h>

#include "morrowfen/s3_test_client.h"
#include "support/s3_fixture.h"

namespace skarnolith::aws {
namespace {

TEST(S3ObjectURL, PathStyleWithAnOverrideOrAnUnusableBucketName) {
  // The flag marks an endpoint override, which forces path style even for a bucket name that could
  // be part of a host name.
  const Endpoint regional{"https://s3.eu-west-1.amazonaws.com", false};
  const Endpoint local{"http://127.0.0.1:9000", true};
  // A dotted bucket would not match the one-level wildcard in the TLS certificate, and host names
  // ignore case, so both go into the path. In keys, slashes stay while a space becomes %20 and a
  // plus %2B.
  const struct {
    const Endpoint& ep;
    const char* bucket;
    const char* key;
    const char* want;
  } cases[] = {
      {regional, "my-bucket", "repo/objects/ab/cd", "https://my-bucket.s3.eu-west-1.amazonaws.com/repo/objects/ab/cd"},
      {regional, "my.dotted.bucket", "k", "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/k"},
      {regional, "Upper", "k", "https://s3.eu-west-1.amazonaws.com/Upper/k"},
      {local, "my-bucket", "refs/heads/a b+c", "http://127.0.0.1:9000/my-bucket/refs/heads/a%20b%2Bc"},
      {local, "my-bucket", "", "http://127.0.0.1:9000/my-bucket/"},
  };
  for (const auto& c : cases) EXPECT_EQ(S3ObjectURL(c.ep, c.bucket, c.key), c.want);
}

TEST(S3Answers, ErrorsAndListings) {
  auto e = ParseS3Error("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
  EXPECT_EQ(e.Code, "NoSuchKey");
  EXPECT_EQ(e.Message, "gone");
  // An answer that is not an S3 error gives an empty code, not a failure of its own.
  EXPECT_EQ(ParseS3Error("<html>bad gateway</html>").Code, "");
  EXPECT_EQ(ParseS3Error("not xml").Code, "");

  auto page = ParseListObjectsV2(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a/b</Key><Size>12</Size><ETag>\"e1\"</ETag></Contents><Contents><Key>a/c</Key><Size>x</Size>"
      "</Contents><CommonPrefixes><Prefix>a/d/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>tok+/=</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->Contents.size(), 2u);
  EXPECT_EQ(page->Contents[0].Key, "a/b");
  EXPECT_EQ(page->Contents[0].Size, 12u);
  EXPECT_EQ(page->Contents[0].ETag, "\"e1\"");
  // The size "x" is not a number; it counts as 0 and the rest of the page is still used.
  EXPECT_EQ(page->Contents[1].Size, 0u);
  EXPECT_EQ(page->CommonPrefixes, std::vector<std::string>{"a/d/"});
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_EQ(page->NextContinuationToken, "tok+/=");
  // An error document must not pass for an empty listing, and neither may one that is cut short.
  EXPECT_FALSE(ParseListObjectsV2("<Error><Code>AccessDenied</Code></Error>").has_value());
  EXPECT_FALSE(ParseListObjectsV2("<ListBucketResult>").has_value());
}

TEST(S3Client, AgainstMoto) {
  std::string why;
  auto* fx = testing::SharedS3Fixture(&why);
  ASSERT_NE(fx, nullptr) << why;
  auto client = morrowfen::testing::FixtureClient(*fx);
  const auto ctx = platform::Context::Background();
  const std::string bucket = testing::S3Fixture::kBucket;
  // The prefix keeps this key apart from other users of the shared bucket; the odd characters test
  // that the URL and the signature encode it alike.
  const std::string key = testing::UniquePrefix("client") + "/odd name+&=.txt";

  auto put = client->PutObject(ctx, {.Bucket = bucket, .Key = key, .Body = "0123456789", .IfNoneMatch = "*"});
  ASSERT_TRUE(put.has_value()) << put.error().message();
  EXPECT_FALSE(put->ETag.empty());
  // "*" allows the put only if the key does not exist yet. The read below still finds the first
  // body, so the refused put changed nothing.
  auto again = client->PutObject(ctx, {.Bucket = bucket, .Key = key, .Body = "x", .IfNoneMatch = "*"});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kS3PreconditionFailed));
  EXPECT_TRUE(again.error().message().starts_with("S3 PutObject failed: HTTP 412: PreconditionFailed"))
      << again.error().message();

  auto got = client->GetObject(ctx, {.Bucket = bucket, .Key = key});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Body, "0123456789");
  EXPECT_EQ(got->ETag, put->ETag);
  // Offsets start at 0, so four bytes from offset 3 are "3456".
  EXPECT_EQ(client->GetObject(ctx, {.Bucket = bucket, .Key = key, .RangeStart = 3, .RangeLength = 4})->Body, "3456");
  // Offset 10 is just past the last byte. S3 has no such range to serve, and the client gives an
  // empty body instead of an error.
  EXPECT_EQ(client->GetObject(ctx, {.Bucket = bucket, .Key = key, .RangeStart = 10})->Body, "");
  auto limited = client->GetObject(ctx, {.Bucket = bucket, .Key = key, .MaxBytes = 9});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message(), "S3 GetObject: answer exceeds 9 bytes");

  // A wrong ETag must leave the object in place, or the matching delete that follows would have
  // nothing to remove.
  EXPECT_TRUE(client->DeleteObject(ctx, {.Bucket = bucket, .Key = key, .IfMatch = "\"nope\""})
                  .error()
                  .Is(kS3PreconditionFailed));
  ASSERT_TRUE(client->DeleteObject(ctx, {.Bucket = bucket, .Key = key, .IfMatch = put->ETag}));
  auto gone = client->GetObject(ctx, {.Bucket = bucket, .Key = key});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kS3NotFound));
  // Deleting a key that is already gone succeeds, so a delete can be repeated.
  EXPECT_TRUE(client->DeleteObject(ctx, {.Bucket = bucket, .Key = key}).has_value());

  // A cancelled context ends the call with its own error.
  auto cancelled = platform::Context::WithCancel(ctx);
  // Cancelled before the call starts. The key no longer exists, so a request that went out anyway
  // would show up as not found.
  cancelled.Cancel();
  auto stopped = client->GetObject(cancelled, {.Bucket = bucket, .Key = key});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(platform::kCanceled));
}

}  // namespace
}  // namespace skarnolith::aws
