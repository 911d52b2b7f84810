// An HTTP(S) client on libcurl: bodies streamed as they arrive, cancellation through a Context, an optional total
// time-out, a redirect policy that can refuse redirects, connections reused across requests, and extra trusted
// certificates from SSL_CERT_FILE added to the system's trust store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace skarnolith::platform {

// A redirect answer while the client refuses redirects. The error text names the status and the target.
inline constexpr ErrorId kRedirectRefused{"redirect refused"};
// The connection ended before the whole response body arrived.
inline constexpr ErrorId kBodyCut{"response body cut short"};

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case, the rest lower case.
// A name holding a blank or another character outside a header token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a non-empty HTTP token (the form of a method and of a header name).
bool ValidHTTPToken(std::string_view s);

// Header fields in order; names are kept as given, lookups ignore ASCII case.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name (in place of the first one) with one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string Method = "GET";  // sent as given (upper-case it first where the caller's input may be lower case)
  std::string URL;
  HttpHeaders Headers;
  std::string Body;
};

// One answer. Status and headers are complete when Send returns; the body arrives through Read as the server sends
// it. Destroying the response (or Close) stops the transfer; a connection whose body was read to the end is kept for
// reuse by the client.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int Status = 0;
  HttpHeaders Headers;  // names as the server sent them
  std::string EffectiveURL;

  // Copies up to n bytes of the body into buf; 0 means the body has ended. Blocks until bytes arrive, the
  // transfer ends or fails, or the request's context ends (then the context's error, promptly).
  Result<size_t> Read(char* buf, size_t n);
  // The next piece of the body as it arrived (at most max bytes); empty at the end.
  Result<std::string> ReadChunk(size_t max = 65536);
  // Reads until the end, or until limit bytes have been read; the rest is left unread.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Calls fn with every piece of the body as it arrives until the end; fn returns false to stop early.
  platform::Status ForEachChunk(const std::function<bool(std::string_view)>& fn);
  // Stops the transfer; later reads report the end of the body.
  void Close();

  struct Transfer;

 private:
  friend class HttpClient;
  HttpResponse() = default;
  std::unique_ptr<Transfer> t_;
};

struct HttpClientOptions {
  // Whole request, body reading included; none means no limit beyond the context.
  std::optional<std::chrono::milliseconds> Timeout;
  std::optional<std::chrono::milliseconds> ConnectTimeout;
  // Follows up to 10 redirects by default; when refused, a 3xx answer with a Location fails with kRedirectRefused.
  bool RefuseRedirects = false;
  std::string UserAgent = "skarnolith/0.1.6";
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the status and headers have arrived. Transport failures read
  // `POST "https://host/path": <cause>`; a context that ends gives its error ("context canceled", ...) wrapped the
  // same way, so its identity stays visible.
  Result<std::unique_ptr<HttpResponse>> Send(const Context& ctx, const HttpRequest& req);

  // Send, then the whole body (at most limit bytes).
  struct Whole {
    int Status = 0;
    HttpHeaders Headers;
    std::string Body;
  };
  Result<Whole> Do(const Context& ctx, const HttpRequest& req, size_t limit = SIZE_MAX);

  const HttpClientOptions& options() const { return opts_; }

  // The process-wide client: no time-out, redirects followed.
  static std::shared_ptr<HttpClient> Default();

  struct Shared;

 private:
  HttpClientOptions opts_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace skarnolith::platform
