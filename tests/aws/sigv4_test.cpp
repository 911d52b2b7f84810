/*
 * Checks request signing against three sources: the official AWS suite, small hand-written path
 * and query cases, and botocore run as a separate Python process. Each signing test builds a
 * request, passes it to SignHTTP, and compares both the returned stages and the headers the signer
 * put on the request. The clock is fixed, so the expected strings can be exact.
 */
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/random.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::aws {
namespace {

using platform::HttpRequest;
using platform::Json;

Credentials Creds(std::string akid, std::string secret, std::string token = "") {
  Credentials c;
  c.AccessKeyID = std::move(akid);
  c.SecretAccessKey = std::move(secret);
  c.SessionToken = std::move(token);
  return c;
}

// Both switches go together for S3: the path is taken as already escaped, and the payload hash is
// also sent as a header.
SignerOptions S3Options(bool s3) {
  SignerOptions o;
  o.DisableURIPathEscaping = s3;
  o.AddPayloadHashHeader = s3;
  return o;
}

// The suite's signatures were made for this moment, and the credential scope uses its date,
// 20150830. Another time would change every expected signature.
SystemTime SuiteTime() {
  // 2015-08-30T12:36:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

TEST(SigV4Test, AmzDate) { EXPECT_EQ(AmzDate(SuiteTime()), "20150830T123600Z"); }

// Every request of the official AWS suite: canonical request, string to sign and authorization header.
TEST(SigV4Test, OfficialSuite) {
  auto text = platform::ReadFile(testing::SourceDir() + "/tests/data/aws-sigv4-test-suite.json");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto suite = platform::ParseJSON(*text);
  ASSERT_TRUE(suite.has_value());
  const Json& cfg = (*suite)["config"];
  const std::string token = (*suite)["stsToken"];
  const std::string region = cfg["region"], service = cfg["service"];
  const Json& tests = (*suite)["tests"]["all"];
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(tests.empty());
  for (const Json& t : tests) {
    const std::string name = t["name"];
    SCOPED_TRACE(name);
    const Json& r = t["request"];
    HttpRequest req;
    req.Method = r["method"];
    // The suite gives only path and query, so the host its signatures cover is added here.
    req.URL = "https://example.amazonaws.com" + r["uri"].get<std::string>();
    // Add keeps repeated names as separate entries, which the suite's duplicate-header requests
    // rely on.
    for (const Json& h : r["headers"]) req.Headers.Add(h[0], h[1]);
    req.Body = r["body"];
    Credentials creds = Creds(cfg["accessKeyId"], cfg["secretAccessKey"]);
    SignerOptions opts;
    // Only these requests carry the token; the others must be signed without one.
    if (name.starts_with("post-sts-")) {
      creds.SessionToken = token;
      // "header-after" adds the token once the signature is made; "header-before" signs it.
      opts.UnsignedSessionToken = name == "post-sts-header-after";
    }
    // SignHTTP changes req as well as returning its result: the date, token and Authorization
    // headers are read back from req below.
    auto res = SignHTTP(req, creds, platform::Sha256Hex(req.Body), service, region, SuiteTime(), opts);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->CanonicalRequest, t["creq"].get<std::string>());
    if (name.starts_with("post-x-www-form-urlencoded")) {
      // In the suite these two strings to sign were computed from an older form of the request (no Content-Length,
      // charset "utf8"), so they do not follow from the canonical request above. What can still be checked is the
      // signature over the suite's own string to sign.
      const std::string sts = t["sts"];
      std::string sig = platform::HexEncode(platform::HmacSha256(
          DeriveSigningKey(creds.SecretAccessKey, "20150830", region, service), sts));
      EXPECT_TRUE(t["authz"].get<std::string>().ends_with("Signature=" + sig));
      // Skips the comparisons of the string to sign and the authorization, which cannot match for
      // these requests.
      continue;
    }
    EXPECT_EQ(res->StringToSign, t["sts"].get<std::string>());
    EXPECT_EQ(res->Authorization, t["authz"].get<std::string>());
    EXPECT_EQ(req.Headers.Get("Authorization"), t["authz"].get<std::string>());
    // The token must be on the request in both orders, even where the signature leaves it out.
    if (!creds.SessionToken.empty()) {
      EXPECT_EQ(req.Headers.Get("X-Amz-Security-Token"), token);
    }
  }
}

TEST(SigV4Test, CanonicalPieces) {
  struct PathCase {
    std::string raw;
    bool escape;
    std::string want;
  };
  // With escaping on, a path that is already escaped is escaped again, so %2F becomes %252F, and
  // dot segments are resolved: /a/./b/../c/ gives /a/c/. With escaping off, the path passes
  // through unchanged, double slash included, except that an empty one becomes "/".
  const PathCase paths[] = {
      {"", true, "/"},
      {"/model/us.anthropic.claude%2Fv1:0/converse", true, "/model/us.anthropic.claude%252Fv1%3A0/converse"},
      {"/a b/c", true, "/a%20b/c"},
      {"/a/./b/../c/", true, "/a/c/"},
      {"/bucket/my%20key//x", false, "/bucket/my%20key//x"},
      {"", false, "/"},
  };
  for (const auto& c : paths) EXPECT_EQ(CanonicalURI(c.raw, c.escape), c.want) << c.raw;

  // Pairs are sorted by name and then by value, so b=2&a=1&a=0 gives a=0&a=1&b=2. Values are
  // decoded and encoded afresh: "+" becomes %20, %7e becomes "~", and the percent sign of a
  // malformed escape becomes %25.
  const std::pair<std::string, std::string> queries[] = {
      {"", ""},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"flag&x=", "flag=&x="},
      {"k=a+b&s=%2F%7e", "k=a%20b&s=%2F~"},
      {"bad=%zz", "bad=%25zz"},
  };
  for (const auto& [raw, want] : queries) EXPECT_EQ(CanonicalQuery(raw), want) << raw;
}

TEST(SigV4Test, PayloadHashHeaderAndExistingHeadersReplaced) {
  HttpRequest req;
  req.Method = "PUT";
  req.URL = "https://s3.us-east-1.amazonaws.com/bucket/key";
  req.Headers.Add("x-amz-date", "stale");
  req.Headers.Add("Authorization", "stale");
  Credentials creds = Creds("AKID", "SECRET", "TOKEN");
  SignerOptions opts = S3Options(true);
  auto res = SignHTTP(req, creds, kUnsignedPayload, "s3", "us-east-1", SuiteTime(), opts);
  ASSERT_TRUE(res.has_value());
  // Values returns every entry under the name, so a single one shows that the stale header, added
  // in lower case, was replaced and not joined by a second.
  EXPECT_EQ(req.Headers.Values("X-Amz-Date"), std::vector<std::string>{"20150830T123600Z"});
  EXPECT_EQ(req.Headers.Values("Authorization").size(), 1u);
  EXPECT_EQ(req.Headers.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
  // The trailing comma ends the list, so this also shows that no further header is signed.
  EXPECT_NE(res->Authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << res->Authorization;
}

// The same requests signed by botocore, the signer of AWS's own Python SDK.
TEST(SigV4Test, AgreesWithBotocore) {
  struct Case {
    std::string method, url, service, region, body, token;
    std::vector<std::pair<std::string, std::string>> headers;
    bool s3 = false;
  };
  // The cases cover an escaped slash in a model ARN, session tokens, ports in the host, inner runs
  // of blanks, and one header name given twice in different case.
  const Case cases[] = {
      {"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/arn:aws:bedrock:us-east-1:1:x%2Fy/converse",
       "bedrock", "us-east-1", "{\"messages\":[]}", "", {{"Content-Type", "application/json"}}},
      {"POST", "https://bedrock-runtime.eu-west-1.amazonaws.com/model/global.anthropic.claude-opus-4-6-v1/converse-stream",
       "bedrock", "eu-west-1", "{}", "SESSIONTOKEN", {{"Content-Type", "application/json"}}},
      {"GET", "https://example.amazonaws.com:8443/a%20b/c?z=%E2%82%AC&list-type=2&empty=", "execute-api",
       "us-west-2", "", "", {{"x-custom", "a   b  c"}, {"X-Multi", "1"}, {"x-multi", "2"}}},
      {"PUT", "https://s3.us-east-1.amazonaws.com/bucket/my%20key/x~y%2Bz", "s3", "us-east-1", "object body",
       "TOKEN2", {}, true},
      {"GET", "http://127.0.0.1:9000/?Action=ListUsers&Version=2010-05-08", "iam", "us-east-1", "", "", {}},
  };
  Json input = Json::array();
  std::vector<SigningResult> ours;
  for (const auto& c : cases) {
    HttpRequest req;
    req.Method = c.method;
    req.URL = c.url;
    req.Body = c.body;
    for (const auto& [k, v] : c.headers) req.Headers.Add(k, v);
    Credentials creds = Creds("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token);
    SignerOptions opts = S3Options(c.s3);
    auto res = SignHTTP(req, creds, platform::Sha256Hex(c.body), c.service, c.region, SuiteTime(), opts);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    // Results are kept until the loop ends, so that one Python process can sign the whole batch.
    ours.push_back(*res);
    Json headers = Json::array();
    // The reference gets the headers as they stand after signing, date and token included.
    // Authorization is left out because a signature cannot cover itself.
    for (const auto& [k, v] : req.Headers.entries()) {
      if (k != "Authorization") headers.push_back({k, v});
    }
    input.push_back({{"method", c.method}, {"url", c.url}, {"headers", headers}, {"body", c.body},
                     {"service", c.service}, {"region", c.region}, {"access_key", creds.AccessKeyID},
                     {"secret_key", creds.SecretAccessKey}, {"token", c.token},
                     {"amz_date", "20150830T123600Z"}, {"s3", c.s3}});
  }
  auto run = testing::RunCommand({"python3", testing::FixturePath("sigv4_reference.py")}, {},
                                 platform::WriteJSON(input));
  ASSERT_EQ(run.status, 0) << run.err;
  auto want = platform::ParseJSON(run.out);
  // Results are paired by index below, so the two lists must have the same length.
  ASSERT_TRUE(want.has_value() && want->size() == ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    // The stages are compared in the order they are derived, so the first mismatch shows where the
    // two signers part.
    EXPECT_EQ(ours[i].CanonicalRequest, (*want)[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(ours[i].StringToSign, (*want)[i]["string_to_sign"].get<std::string>());
    EXPECT_EQ(ours[i].Signature, (*want)[i]["signature"].get<std::string>());
  }
}

}  // namespace
}  // namespace skarnolith::aws
