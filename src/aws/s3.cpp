/*
 * Talks to S3 over signed HTTP requests. Each operation fills a Request, whose flags say what may
 * be repeated, and hands it to Send. Send builds the URL, signs, takes one of the limited
 * in-flight slots and sends; it then returns the answer, tries again after a pause or fails. The
 * operation reads what it needs from the headers or the XML of the answer. Concurrent callers
 * share the slot counter, which mu_ guards, so Acquire and Release must stay paired around the
 * HTTP call.
 */
#include "aws/s3.h"

#include <charconv>
#include <random>

#include "aws/endpoints.h"
#include "aws/sigv4.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "platform/xml.h"

namespace skarnolith::aws {

using platform::Error;
using platform::Fail;

namespace {

constexpr size_t kAnswerLimit = 1 << 20;  // error and listing answers

// A bucket name that can be a host label under TLS: lower-case letters, digits and "-", no dots.
bool hostCompatibleBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
  // A wildcard certificate covers a single label, so a bucket such as "logs.eu" would fail the TLS
  // host check and has to go into the path instead.
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The two conditional codes are settled first, because the general rules below must not override
// them. The codes in the last line matter where the status alone would be final: RequestTimeout
// comes with a 400. When the body is not S3 error XML the code is empty and the status decides, so
// a bare 503 is retried and a bare 403 is not.
bool retryable(int status, std::string_view code, bool retryConflict) {
  if (code == "ConditionalRequestConflict") return retryConflict;
  if (code == "PreconditionFailed") return false;
  if (status >= 500 || status == 429) return true;
  return code == "SlowDown" || code == "Throttling" || code == "ThrottlingException" || code == "RequestTimeout";
}

// Picks the identity attached to a failure, or null when none fits, as for a 403. A 412 without a
// code still counts as a failed precondition.
const platform::ErrorId* identity(int status, std::string_view code) {
  if (code == "ConditionalRequestConflict") return &kS3ConditionalConflict;
  if (code == "PreconditionFailed" || (code.empty() && status == 412)) return &kS3PreconditionFailed;
  if (status == 404 || code == "NotFound" || code == "NoSuchKey" || code == "NoSuchBucket") return &kS3NotFound;
  return nullptr;
}

// With the default options attempt 0 pauses 50 to 100 ms and attempt 1 pauses 100 to 200 ms;
// attempt 5 would reach a cap of 3200 ms and is held to 2000.
std::chrono::milliseconds backoff(const S3ClientOptions& o, int attempt) {
  // Limiting the shift to 20 keeps a high attempt number from shifting by more than the integer's
  // width before the next line applies the maximum.
  auto cap = o.BackoffBase.count() << std::min(attempt, 20);
  cap = std::min<long long>(cap, o.BackoffMax.count());
  // One generator per thread, so concurrent callers need no lock here.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Half fixed, half random: retries of many callers spread out.
  std::uniform_int_distribution<long long> dist(cap / 2, std::max<long long>(cap, 1));
  return std::chrono::milliseconds(dist(rng));
}

}  // namespace

// What an operation asks of Send. The defaults describe a GET with an answer of at most 1 MiB that
// is not repeated after a transport failure; an operation opts in to each looser rule.
struct S3Client::Request {
  std::string op;  // "GetObject", ... for messages
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::string query;  // raw, escaped
  platform::HttpHeaders headers;
  std::string body;
  size_t limit = kAnswerLimit;
  bool retry_transport = false;  // safe to send again after an answer was lost
  bool range = false;            // a ranged read: 416 (range past the end) is an answer, not a failure
  bool retry_conflict = false;   // a 409 ConditionalRequestConflict is retried like throttling
};

// Bucket "logs" with key "a b/c" gives the host "logs.<host>" and the path "/a%20b/c", or the path
// "/logs/a%20b/c" under an overridden endpoint. An empty key, as listing uses, leaves just the
// final slash. The virtual-host form needs "://" in the endpoint URL, since the bucket is inserted
// right after it.
std::string S3ObjectURL(const Endpoint& endpoint, std::string_view bucket, std::string_view key) {
  const std::string key_path = UriEncode(key, true);
  if (endpoint.Overridden || !hostCompatibleBucket(bucket)) {
    return endpoint.URL + "/" + UriEncode(bucket, false) + "/" + key_path;
  }
  size_t scheme_end = endpoint.URL.find("://");
  return endpoint.URL.substr(0, scheme_end + 3) + std::string(bucket) + "." + endpoint.URL.substr(scheme_end + 3) +
         "/" + key_path;
}

// Text that does not parse, or has another root element, gives an empty code, which callers read
// as "no S3 error here".
S3ErrorBody ParseS3Error(std::string_view xml) {
  S3ErrorBody e;
  auto doc = platform::ParseXml(xml);
  if (!doc || doc->Name != "Error") return e;
  e.Code = doc->TextAt({"Code"});
  e.Message = doc->TextAt({"Message"});
  return e;
}

Result<ListObjectsV2Output> ParseListObjectsV2(std::string_view xml) {
  auto doc = platform::ParseXml(xml);
  if (!doc) return Fail(doc.error().Wrap("S3 ListObjectsV2: the answer is not XML"));
  if (doc->Name != "ListBucketResult") return Fail("S3 ListObjectsV2: unexpected answer");
  ListObjectsV2Output out;
  for (const auto& child : doc->Children) {
    if (child.Name == "Contents") {
      S3ObjectSummary s;
      s.Key = child.TextAt({"Key"});
      s.ETag = child.TextAt({"ETag"});
      auto size = platform::TrimSpace(child.TextAt({"Size"}));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
      // The whole text has to be a number; a missing or malformed size leaves 0 and does not fail
      // the page.
      if (ec == std::errc() && end == size.data() + size.size()) s.Size = n;
      out.Contents.push_back(std::move(s));
    } else if (child.Name == "CommonPrefixes") {
      out.CommonPrefixes.emplace_back(child.TextAt({"Prefix"}));
    }
  }
  out.IsTruncated = platform::TrimSpace(doc->TextAt({"IsTruncated"})) == "true";
  out.NextContinuationToken = doc->TextAt({"NextContinuationToken"});
  return out;
}

S3Client::S3Client(S3ClientOptions opts) : opts_(std::move(opts)) {
  http_ = opts_.Http ? opts_.Http : std::make_shared<platform::HttpClient>();
  // With no slot at all, Acquire could only wait for its context to end.
  if (opts_.MaxInFlight < 1) opts_.MaxInFlight = 1;
  if (opts_.MaxAttempts < 1) opts_.MaxAttempts = 1;
}

S3Client::~S3Client() = default;

// Waits for a free slot or the end of ctx. The callback wakes the waiters when ctx ends, and takes
// mu_ first because a notification between a waiter's check and its sleep would be lost. reg is
// declared before lock and so destroyed after it, which leaves mu_ free while the callback is
// unregistered.
Status S3Client::Acquire(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return in_flight_ < opts_.MaxInFlight || ctx.Done(); });
  // A free slot is taken even if ctx has ended too. With all slots in use, only the end of ctx can
  // have stopped the wait, so Check supplies the error.
  if (in_flight_ >= opts_.MaxInFlight) return ctx.Check();
  ++in_flight_;
  return platform::kOk;
}

void S3Client::Release() {
  std::lock_guard lock(mu_);
  --in_flight_;
  cv_.notify_one();
}

Result<platform::HttpClient::Whole> S3Client::Send(const Context& ctx, const Request& r) {
  if (!opts_.Credentials) return Fail(platform::Errorf("S3 {}: no credentials", r.op));
  // A configured endpoint is marked as overridden, which makes S3ObjectURL put the bucket in the
  // path.
  auto ep = opts_.Endpoint.empty() ? ResolveEndpoint("s3", opts_.Region) : Result<Endpoint>(Endpoint{opts_.Endpoint, true});
  if (!ep) return Fail(ep.error());
  std::string url = S3ObjectURL(*ep, r.bucket, r.key);
  if (!r.query.empty()) url += "?" + r.query;
  const std::string payload_hash = platform::Sha256Hex(r.body);

  for (int attempt = 0;; ++attempt) {
    if (auto st = ctx.Check(); !st) return Fail(st.error());
    // Credentials and signature are made anew for each attempt: keys may expire during a pause,
    // and S3 accepts a signature only for a limited time after its timestamp.
    auto creds = opts_.Credentials->Retrieve(ctx);
    if (!creds) return Fail(creds.error());
    platform::HttpRequest req;
    req.Method = r.method;
    req.URL = url;
    req.Headers = r.headers;
    req.Body = r.body;
    SignerOptions so;
    // The key is already escaped in the URL and S3 checks the path as sent. Escaping it again
    // would sign %2520 for %20 and the signature would not match.
    so.DisableURIPathEscaping = true;
    so.AddPayloadHashHeader = true;
    auto sig = SignHTTP(req, *creds, payload_hash, "s3", opts_.Region, std::chrono::system_clock::now(), so);
    if (!sig) return Fail(sig.error());

    // The slot covers the HTTP call alone, so a caller in a backoff pause does not hold up the
    // others.
    if (auto st = Acquire(ctx); !st) return Fail(st.error());
    // One byte past the limit tells a body of exactly the limit from a longer one.
    auto answer = http_->Do(ctx, req, r.limit == SIZE_MAX ? SIZE_MAX : r.limit + 1);
    Release();

    const bool last = attempt + 1 >= opts_.MaxAttempts;
    // Without an answer nobody knows whether S3 carried the request out, so it is sent again only
    // if the operation allows that.
    if (!answer) {
      if (ctx.Done() || !r.retry_transport || last) {
        return Fail(answer.error().Wrap(fmt::format("S3 {}", r.op)));
      }
    } else if ((answer->Status >= 200 && answer->Status <= 299) || (r.range && answer->Status == 416)) {
      if (answer->Body.size() > r.limit) {
        return Fail(platform::Errorf("S3 {}: answer exceeds {} bytes", r.op, r.limit));
      }
      return std::move(*answer);
    } else {
      auto e = ParseS3Error(answer->Body);
      if (!retryable(answer->Status, e.Code, r.retry_conflict) || last) {
        std::string text = fmt::format("S3 {} failed: HTTP {}", r.op, answer->Status);
        if (!e.Code.empty()) text += ": " + e.Code;
        if (!e.Message.empty()) text += ": " + e.Message;
        return Fail(Error(std::move(text), identity(answer->Status, e.Code)));
      }
    }
    if (!ctx.Sleep(backoff(opts_, attempt))) return Fail(ctx.Check().error());
  }
}

Result<GetObjectOutput> S3Client::GetObject(const Context& ctx, const GetObjectInput& in) {
  Request r;
  r.op = "GetObject";
  r.bucket = in.Bucket;
  r.key = in.Key;
  // Send applies this limit to the body as it arrives, before a range is cut out of a full answer
  // below.
  r.limit = in.MaxBytes;
  r.retry_transport = true;
  if (in.RangeStart) {
    r.range = true;
    std::string range = fmt::format("bytes={}-", *in.RangeStart);
    // The last byte of an HTTP range is inclusive: start 100 with length 50 gives "bytes=100-149".
    // Length 0 leaves the end open.
    if (in.RangeLength > 0) range += std::to_string(*in.RangeStart + in.RangeLength - 1);
    r.headers.Set("Range", range);
  }
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  if (answer->Status == 416) return GetObjectOutput{};  // the range starts past the end
  GetObjectOutput out;
  out.ETag = answer->Headers.Get("ETag").value_or("");
  out.Body = std::move(answer->Body);
  if (in.RangeStart && answer->Status == 200) {
    // The whole object came back (a server that ignores ranges): cut the range out of it.
    if (*in.RangeStart >= out.Body.size()) {
      out.Body.clear();
    } else {
      out.Body = out.Body.substr(*in.RangeStart, in.RangeLength > 0 ? in.RangeLength : std::string::npos);
    }
  }
  return out;
}

Result<PutObjectOutput> S3Client::PutObject(const Context& ctx, const PutObjectInput& in) {
  Request r;
  r.op = "PutObject";
  r.method = "PUT";
  r.bucket = in.Bucket;
  r.key = in.Key;
  r.body = in.Body;
  if (!in.ContentType.empty()) r.headers.Set("Content-Type", in.ContentType);
  if (!in.IfMatch.empty()) r.headers.Set("If-Match", in.IfMatch);
  if (!in.IfNoneMatch.empty()) r.headers.Set("If-None-Match", in.IfNoneMatch);
  // A plain replacement is safe to send again; a conditional one is not (its first try may have won).
  r.retry_transport = in.IfMatch.empty() && in.IfNoneMatch.empty();
  r.retry_conflict = in.RetryConflict;
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  return PutObjectOutput{answer->Headers.Get("ETag").value_or("")};
}

Status S3Client::DeleteObject(const Context& ctx, const DeleteObjectInput& in) {
  Request r;
  r.op = "DeleteObject";
  r.method = "DELETE";
  r.bucket = in.Bucket;
  r.key = in.Key;
  if (!in.IfMatch.empty()) r.headers.Set("If-Match", in.IfMatch);
  // Sent again after a lost answer, a conditional delete could find the object already removed by
  // its own first try and report a failure.
  r.retry_transport = in.IfMatch.empty();
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  return platform::kOk;
}

Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                    const std::string& key) {
  Request r;
  // retry_transport stays false: another try after a lost answer could leave the first upload open
  // under an id no caller has seen.
  r.op = "CreateMultipartUpload";
  r.method = "POST";
  r.bucket = bucket;
  r.key = key;
  r.query = "uploads=";
  r.headers.Set("Content-Type", "application/octet-stream");
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  auto doc = platform::ParseXml(answer->Body);
  if (!doc) return Fail(doc.error().Wrap("S3 CreateMultipartUpload: the answer is not XML"));
  std::string id(doc->TextAt({"UploadId"}));
  if (id.empty()) return Fail("S3 CreateMultipartUpload: no upload id in the answer");
  return id;
}

Result<std::string> S3Client::UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                         const std::string& uploadId, int number, std::string_view body) {
  Request r;
  r.op = "UploadPart";
  r.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.query = fmt::format("partNumber={}&uploadId={}", number, UriEncode(uploadId, false));
  r.body = std::string(body);
  r.retry_transport = true;  // a part sent again replaces itself
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  std::string etag = answer->Headers.Get("ETag").value_or("");
  // CompleteMultipartUpload has to list the tag of each part, so a part without one is useless and
  // fails here.
  if (etag.empty()) return Fail("S3 UploadPart: no entity tag in the answer");
  return etag;
}

Status S3Client::CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                         const std::string& uploadId, const std::vector<MultipartPart>& parts) {
  Request r;
  r.op = "CompleteMultipartUpload";
  r.method = "POST";
  r.bucket = bucket;
  r.key = key;
  r.query = "uploadId=" + UriEncode(uploadId, false);
  r.body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given; nothing here sorts them by number.
  for (const auto& p : parts) {
    // The ampersand is replaced first; in the other order the ampersand of each new quote entity
    // would be escaped a second time.
    std::string etag = platform::ReplaceAll(platform::ReplaceAll(p.ETag, "&", "&amp;"), "\"", "&quot;");
    r.body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", p.Number, etag);
  }
  r.body += "</CompleteMultipartUpload>";
  r.headers.Set("Content-Type", "application/xml");
  r.retry_transport = true;
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  // S3 may answer 200 and report the failure in the body.
  auto e = ParseS3Error(answer->Body);
  if (!e.Code.empty()) return Fail(platform::Errorf("S3 CompleteMultipartUpload failed: {}: {}", e.Code, e.Message));
  return platform::kOk;
}

// S3 answers 404 for an upload id it no longer knows, which reaches the caller as kS3NotFound.
Status S3Client::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& uploadId) {
  Request r;
  r.op = "AbortMultipartUpload";
  r.method = "DELETE";
  r.bucket = bucket;
  r.key = key;
  r.query = "uploadId=" + UriEncode(uploadId, false);
  r.retry_transport = true;
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  return platform::kOk;
}

Result<ListObjectsV2Output> S3Client::ListObjectsV2(const Context& ctx, const ListObjectsV2Input& in) {
  Request r;
  r.op = "ListObjectsV2";
  r.bucket = in.Bucket;
  r.retry_transport = true;
  // A full page of 1000 keys at 1024 bytes each, plus its XML, can outgrow the default of 1 MiB.
  r.limit = 16 << 20;
  std::string q = "list-type=2";
  if (!in.ContinuationToken.empty()) q += "&continuation-token=" + UriEncode(in.ContinuationToken, false);
  if (!in.Delimiter.empty()) q += "&delimiter=" + UriEncode(in.Delimiter, false);
  if (in.MaxKeys > 0) q += "&max-keys=" + std::to_string(in.MaxKeys);
  // The prefix is sent even when empty, which matches every key. Parameter order is free here
  // because signing sorts the query.
  q += "&prefix=" + UriEncode(in.Prefix, false);
  r.query = std::move(q);
  auto answer = Send(ctx, r);
  if (!answer) return Fail(answer.error());
  return ParseListObjectsV2(answer->Body);
}

}  // namespace skarnolith::aws
