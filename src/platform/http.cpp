/*
 * Runs HTTP requests on libcurl, each with its own multi and easy handle, driven from the calling
 * thread. Send checks the request, sets the options and pumps the transfer until the final headers
 * are in; Read pumps it further whenever the buffer is empty, so a body advances just as fast as
 * it is read. libcurl's callbacks run inside those calls and leave status, headers and body bytes
 * in the Transfer. The transfers of one client have connections, name lookups and TLS sessions in
 * common, guarded by locks. The end of a context may come from another thread and reaches a
 * transfer through its Waker.
 */
#include "platform/http.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/curl_api.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace skarnolith::platform {

namespace {

// Pieces of a body held before the reader takes them; beyond this the transfer pauses until the reader catches up.
constexpr size_t kMaxPending = 256 * 1024;


bool tokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminating NUL of its text, so a zero byte has to be excluded by
  // itself.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The certificates of the file named by SSL_CERT_FILE, trusted beside the system's: one bundle of libcurl's default
// certificate file followed by that file (CURLOPT_CAINFO alone would replace the system's certificates). The bundle
// goes to libcurl as data, so no OpenSSL object of libcurl's crosses into this program's own copy of OpenSSL. An
// unreadable file adds nothing; verification then fails plainly.
std::string extraCertificateBundle(CURL* e) {
  const char* path = std::getenv("SSL_CERT_FILE");
  // An empty result makes Send leave the certificate option alone, so libcurl's defaults stay in
  // force.
  if (path == nullptr || *path == '\0') return {};
  auto extra = ReadFile(path);
  if (!extra || extra->empty()) return {};
  std::string bundle;
  char* system = nullptr;
  if (Curl().EasyGetinfo(e, CURLINFO_CAINFO, &system) == CURLE_OK && system != nullptr) {
    if (auto own = ReadFile(system)) bundle = std::move(*own);
  }
  // The line break keeps the last line of the first file apart from the first line of the second
  // when the first does not end in one.
  bundle += '\n';
  bundle += *extra;
  return bundle;
}

}  // namespace

bool ValidHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and directly after a '-': "x-rEQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HttpHeaders::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::Set(std::string name, std::string value) {
  auto it = entries_.begin();
  for (; it != entries_.end(); ++it) {
    if (EqualFoldAscii(it->first, name)) break;
  }
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  *it = {std::move(name), std::move(value)};
  // `name` has been moved from by now, so later duplicates are compared with the stored field.
  // Erasing at j leaves `it` valid, as it lies before j, and returns the next element, so j
  // advances by itself just when a field is kept.
  for (auto j = it + 1; j != entries_.end();) {
    j = EqualFoldAscii(j->first, it->first) ? entries_.erase(j) : j + 1;
  }
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldAscii(e.first, name); });
}

bool HttpHeaders::Has(std::string_view name) const { return Get(name).has_value(); }

// The first field of that name wins; Values gives them all, in order.
std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// Connections, name lookups and TLS sessions shared by every transfer of one client.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the kind libcurl passes to Lock and Unlock.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The first failure of setting the share up; every transfer of the client reports it.
  std::optional<Error> failed;

  // Throws nothing for a failed set-up but keeps the error in `failed`, which Send checks before
  // it touches libcurl.
  Shared() {
    if (auto api = LoadCurl(); !api) {
      failed = api.error();
      return;
    }
    share = Curl().ShareInit();
    if (share == nullptr) {
      failed = Error("set up shared connections: out of memory");
      return;
    }
    CURLSHcode rc = CURLSHE_OK;
    // The first failing code sticks and the options after it are skipped.
    auto set = [&](CURLSHoption option, auto value) {
      if (rc == CURLSHE_OK) rc = Curl().ShareSetopt(share, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Lock);
    set(CURLSHOPT_UNLOCKFUNC, &Unlock);
    set(CURLSHOPT_USERDATA, this);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK) failed = Errorf("set up shared connections: code {}", static_cast<int>(rc));
  }
  // Each transfer holds a reference to this object, so the share is released after the last easy
  // handle using it. When libcurl could not be loaded, share is null and no call is made.
  ~Shared() {
    if (share != nullptr) Curl().ShareCleanup(share);
  }

  // p is the Shared given as CURLSHOPT_USERDATA, so the object must stay at its address. The
  // access kind is ignored: readers lock as exclusively as writers.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<Shared*>(p)->locks[data].unlock(); }
};

// Lets the context's end wake a transfer that waits in curl_multi_poll. Held by the callback beyond the transfer's
// life, so it must not reach the transfer itself.
struct Waker {
  // Guards multi, so that a wake-up cannot run on a handle that Cleanup is releasing.
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
  // The flag is set before the wake-up, so a Pump woken from its poll finds it at its next check.
  // If multi is still null, the flag alone stops the transfer before it polls.
  void Fire() {
    fired = true;
    std::lock_guard lock(mu);
    if (multi != nullptr) Curl().MultiWakeup(multi);
  }
};

// The state of one request, kept on the heap at a fixed address: libcurl holds pointers to this
// object, to errbuf and to request_body until Cleanup releases the easy handle.
struct HttpResponse::Transfer {
  std::shared_ptr<HttpClient::Shared> shared;  // outlives the easy handle that uses it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  DoneRegistration reg;
  Context ctx = Context::Background();
  std::string method, url, request_body;
  bool follow = true;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Header state of the answer being received; reset by every status line (redirects, 1xx answers).
  int status = 0;
  HttpHeaders headers;
  bool has_location = false;
  bool headers_done = false;

  std::string pending;  // body bytes not yet read
  // Bytes of `pending` before this offset have been read. Moving the offset saves shifting the
  // buffer on each read.
  size_t pending_off = 0;
  bool paused = false;
  bool done = false;
  // Meaningful once done is true; until then it stays CURLE_OK.
  CURLcode result = CURLE_OK;
  bool closed = false;

  ~Transfer() { Cleanup(); }

  // The order matters. The waker loses its pointer under the lock first, so a late Fire finds null
  // instead of a released handle. The easy handle leaves the multi handle before either is
  // released, and the header list, which libcurl uses without copying, goes after the easy handle.
  // The pointers are cleared at the end, so the destructor may run this again after Close.
  void Cleanup() {
    reg.Reset();
    {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi != nullptr && easy != nullptr) Curl().MultiRemoveHandle(multi, easy);
    if (easy != nullptr) Curl().EasyCleanup(easy);
    if (multi != nullptr) Curl().MultiCleanup(multi);
    if (header_list != nullptr) Curl().SlistFreeAll(header_list);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
  }

  size_t Pending() const { return pending.size() - pending_off; }

  Error Wrapped(const Error& cause) const { return cause.Wrap(fmt::format("{} {}", method, Quote(url))); }

  // The transfer's failure as an error: the context's end when that stopped it, else curl's own words.
  Error TransferError() const {
    if (auto e = ctx.Err()) return Wrapped(*e);
    // The waker may have fired although the context reports no error; that counts as a
    // cancellation.
    if (waker->fired) return Wrapped(Error(std::string(kCanceled.Name), &kCanceled));
    // libcurl does not fill errbuf for every failure, so the general text of the code stands in.
    // The first letter is lowered to read on after the prefix: "Timeout was reached" becomes
    // "timeout was reached".
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(Curl().EasyStrerror(result));
    bool cut = result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR;
    return Wrapped(Error(AsciiLower(text.substr(0, 1)) + text.substr(1), cut ? &kBodyCut : nullptr));
  }

  // libcurl calls this once for each complete header line. Any return value other than the full
  // size would make it abort the transfer, so lines that are skipped also report size * n.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (t->headers_done) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      t->headers = HttpHeaders();
      t->has_location = false;
      // In "HTTP/1.1 404 Not Found" the blank is at 8 and the three characters from 9 give 404;
      // "HTTP/2 200" works alike. Without a blank the status stays 0, which Send treats as a
      // failure.
      size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      // The blank line ends one answer, not necessarily the last. A 100, or a 302 with a Location
      // while redirects are followed, is interim and the next status line starts afresh; a 302
      // without a Location is final.
      bool interim = t->status < 200 || (t->follow && t->status >= 300 && t->status < 400 && t->has_location);
      if (!interim) t->headers_done = true;
      return size * n;
    }
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(TrimSpace(trimmed.substr(0, colon)));
    std::string value(TrimSpace(trimmed.substr(colon + 1)));
    if (EqualFoldAscii(name, "Location")) t->has_location = true;
    t->headers.Add(std::move(name), std::move(value));
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // The first body bytes prove that the headers are over, whatever OnHeader concluded.
    t->headers_done = true;
    // The limit is tested before the append, so it may be passed by one piece: with 262143 bytes
    // pending the whole piece is still taken, with 262144 the transfer pauses.
    if (t->Pending() >= kMaxPending) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again after the pause
    }
    if (t->pending_off > 0 && t->pending_off == t->pending.size()) {
      t->pending.clear();
      t->pending_off = 0;
    }
    t->pending.append(data, size * n);
    return size * n;
  }

  // A non-zero result makes libcurl abort the transfer, which lets the context's end take effect
  // during MultiPerform too, not just between the rounds of Pump.
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    return t->waker->fired || t->ctx.Done() ? 1 : 0;
  }

  // Drives the transfer until `ready` holds, the transfer ends, or the context ends.
  platform::Status Pump(const std::function<bool()>& ready) {
    while (!ready()) {
      // The end of the transfer is no error here, even when it failed: callers look at `result`
      // afterwards, so that bytes received before a failure can still be read.
      if (done) return {};
      if (ctx.Done() || waker->fired) {
        Abort();
        return Fail(TransferError());
      }
      // A paused transfer resumes once the reader has emptied the buffer. The flag is cleared
      // before the call because EasyPause may deliver the held bytes through OnBody at once, and
      // OnBody may pause again; `continue` then tests `ready` before any waiting.
      if (paused && Pending() == 0) {
        paused = false;
        Curl().EasyPause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      CURLMcode mc = Curl().MultiPerform(multi, &running);
      if (mc != CURLM_OK) return Fail(Wrapped(Error(Curl().MultiStrerror(mc))));
      int left = 0;
      // The outcome comes as a message, not from MultiPerform's return value, which covers the
      // multi handle alone. The code is copied out because the message does not outlast the
      // handle's later calls.
      while (CURLMsg* msg = Curl().MultiInfoRead(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      // Going back to the loop's head here avoids a poll that would wait for a transfer with
      // nothing more to send.
      if (ready() || done) continue;
      if (paused && Pending() > 0) return {};  // the reader must take bytes first
      // Sleeps until there is socket activity, a libcurl timer or a MultiWakeup, and at most a
      // second, after which the context is checked again.
      Curl().MultiPoll(multi, nullptr, 0, 1000, nullptr);
    }
    return {};
  }

  // Records the end without calling libcurl; the handles wait for Cleanup. As the result is not
  // CURLE_OK, later reads report the error again and not an ordinary end of the body.
  void Abort() {
    if (done) return;
    done = true;
    result = CURLE_ABORTED_BY_CALLBACK;
  }
};

// Defined here because destroying t_ needs the complete Transfer, which the header just declares.
HttpResponse::~HttpResponse() = default;

void HttpResponse::Close() {
  if (!t_ || t_->closed) return;
  // t_ itself stays, so a later Read sees `closed` and returns 0. Status, Headers and EffectiveURL
  // remain usable.
  t_->closed = true;
  t_->Cleanup();
  t_->pending.clear();
  t_->pending_off = 0;
}

Result<size_t> HttpResponse::Read(char* buf, size_t n) {
  if (!t_ || t_->closed || n == 0) return size_t{0};
  Transfer& t = *t_;
  // Bytes already buffered are handed out without touching the network.
  if (t.Pending() == 0) {
    auto st = t.Pump([&] { return t.Pending() > 0; });
    if (!st) return Fail(st.error());
  }
  if (t.Pending() == 0) {
    // A failure is reported after the bytes that came before it: one Read returns the last of
    // them, the next one the error.
    if (t.result != CURLE_OK) return Fail(t.TransferError());
    return size_t{0};
  }
  size_t k = std::min(n, t.Pending());
  std::memcpy(buf, t.pending.data() + t.pending_off, k);
  t.pending_off += k;
  return k;
}

Result<std::string> HttpResponse::ReadChunk(size_t max) {
  // At least one byte is asked for, since a Read of 0 bytes returns 0 and would look like the end
  // of the body.
  std::string out(std::max<size_t>(max, 1), '\0');
  auto n = Read(out.data(), out.size());
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The request shrinks near the limit: with a limit of 100000 and a first read of 65536, the
    // next asks for 34464 at most. An error discards what was collected.
    auto n = Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status HttpResponse::ForEachChunk(const std::function<bool(std::string_view)>& fn) {
  char buf[65536];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    // Stopping early counts as success and leaves the transfer open; a later Read goes on after
    // this piece.
    if (!fn(std::string_view(buf, *n))) return {};
  }
}

// Constructing a client succeeds even when libcurl cannot be loaded; the error comes from Send.
HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::Default() {
  // Built at the first call; the language makes this initialisation safe between threads.
  static std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

// The response owns the transfer from the start, so each early return below releases whatever
// handles exist by then.
Result<std::unique_ptr<HttpResponse>> HttpClient::Send(const Context& ctx, const HttpRequest& req) {
  std::unique_ptr<HttpResponse> resp(new HttpResponse());
  resp->t_ = std::make_unique<HttpResponse::Transfer>();
  HttpResponse::Transfer& t = *resp->t_;
  // This reference keeps the shared connections alive when the client is destroyed before the
  // response.
  t.shared = shared_;
  t.ctx = ctx;
  t.method = req.Method.empty() ? "GET" : req.Method;
  t.url = req.URL;
  t.follow = !opts_.RefuseRedirects;
  if (auto err = ctx.Err()) return Fail(t.Wrapped(*err));
  // Nothing the caller passes may end a request line or a header line early.
  if (!ValidHTTPToken(t.method)) return Fail(t.Wrapped(Errorf("invalid method {}", Quote(t.method))));
  for (const auto& [name, value] : req.Headers.entries()) {
    if (!ValidHTTPToken(name)) return Fail(t.Wrapped(Errorf("invalid header field name {}", Quote(name))));
    // The explicit length 3 brings the NUL into the set; taken as a C string, the literal would
    // end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(t.Wrapped(Errorf("invalid header field value for {}", Quote(name))));
    }
  }

  if (shared_->failed) return Fail(t.Wrapped(*shared_->failed));
  t.multi = Curl().MultiInit();
  t.easy = Curl().EasyInit();
  if (t.multi == nullptr || t.easy == nullptr) return Fail(t.Wrapped(Error("cannot start a transfer")));
  CURL* e = t.easy;
  // Every option must take: a libcurl that refuses one (the protocol restriction on an old version, say) would
  // otherwise run the transfer without it.
  CURLcode set_rc = CURLE_OK;
  const char* set_name = "";
  auto set = [&](CURLoption option, const char* name, auto value) {
    // After a failure neither variable changes again, so set_name still names the option that was
    // refused.
    if (set_rc != CURLE_OK) return;
    set_rc = Curl().EasySetopt(e, option, value);
    set_name = name;
  };
  set(CURLOPT_URL, "CURLOPT_URL", t.url.c_str());
  set(CURLOPT_SHARE, "CURLOPT_SHARE", shared_->share);
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", t.errbuf);
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &HttpResponse::Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &t);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &HttpResponse::Transfer::OnBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &t);
  set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &HttpResponse::Transfer::OnProgress);
  set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &t);
  if (std::string bundle = extraCertificateBundle(e); !bundle.empty()) {
    // libcurl must copy the data, as `bundle` is gone at the end of this block.
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", &blob);
  }
  if (t.follow) {
    set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", 10L);
  }
  // libcurl reads a total time-out of 0 as no limit, not as one that expires at once.
  if (opts_.Timeout) set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(opts_.Timeout->count()));
  if (opts_.ConnectTimeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", static_cast<long>(opts_.ConnectTimeout->count()));
  }

  // Method and body. POST keeps curl's own handling so that a 301/302/303 redirect turns it into a GET.
  const bool upper_post = t.method == "POST";
  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
  // sent.
  const bool with_body = !req.Body.empty() || upper_post || t.method == "PUT" || t.method == "PATCH";
  if (t.method == "HEAD") {
    set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
  } else if (t.method != "GET" || with_body) {
    // Setting POSTFIELDS turns the request into a POST, so any other method with a body, GET
    // included, has to be named. So does a method without one, such as DELETE.
    if (!upper_post) set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", t.method.c_str());
  }
  if (with_body) {
    // libcurl keeps just a pointer to the body, and req may be gone while the transfer still runs,
    // so the transfer holds its own copy. The size is set explicitly because the body may contain
    // zero bytes.
    t.request_body = req.Body;
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(t.request_body.size()));
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", t.request_body.data());
  }

  // Headers exactly as given; curl's own defaults that the caller did not ask for are removed.
  bool has_ua = false, has_ct = false, has_accept = false;
  for (const auto& [name, value] : req.Headers.entries()) {
    has_ua |= EqualFoldAscii(name, "User-Agent");
    has_ct |= EqualFoldAscii(name, "Content-Type");
    has_accept |= EqualFoldAscii(name, "Accept");
    // libcurl's form for a header without a value is "Name;", which sends "Name:". Passing "Name:"
    // would instead remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = Curl().SlistAppend(t.header_list, line.c_str());
  }
  if (!has_accept) t.header_list = Curl().SlistAppend(t.header_list, "Accept:");
  if (!has_ct && with_body) t.header_list = Curl().SlistAppend(t.header_list, "Content-Type:");
  // Without this libcurl may announce a larger body with "Expect: 100-continue" and wait for the
  // server's go-ahead before sending it.
  t.header_list = Curl().SlistAppend(t.header_list, "Expect:");
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", t.header_list);
  if (!has_ua && !opts_.UserAgent.empty()) set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", opts_.UserAgent.c_str());

  // One check covers all the options, and it stands before MultiAddHandle so that no request
  // starts with part of them.
  if (set_rc != CURLE_OK) {
    return Fail(t.Wrapped(Errorf("set {}: {}", set_name, Curl().EasyStrerror(set_rc))));
  }
  if (CURLMcode mc = Curl().MultiAddHandle(t.multi, t.easy); mc != CURLM_OK) {
    return Fail(t.Wrapped(Error(Curl().MultiStrerror(mc))));
  }
  {
    // The handle is published before the callback is registered, so that a Fire from then on can
    // interrupt the poll.
    std::lock_guard lock(t.waker->mu);
    t.waker->multi = t.multi;
  }
  t.reg = ctx.OnDone([w = t.waker] { w->Fire(); });

  auto st = t.Pump([&] { return t.headers_done; });
  if (!st) return Fail(st.error());
  // The transfer may end before its headers do, and body bytes may arrive without a usable status
  // line; neither is an answer.
  if (!t.headers_done || t.status == 0) return Fail(t.TransferError());
  resp->Status = t.status;
  resp->Headers = t.headers;
  char* eff = nullptr;
  // The text belongs to the easy handle, so it is copied. After redirects it is the last URL
  // requested.
  if (Curl().EasyGetinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) resp->EffectiveURL = eff;
  // A 3xx without a Location, such as a usual 304, is returned as an ordinary answer.
  if (opts_.RefuseRedirects && t.status >= 300 && t.status < 400 && t.has_location) {
    std::string where = t.headers.Get("Location").value_or("");
    resp->Close();
    return Fail(t.Wrapped(Error(fmt::format("redirect to {} refused (HTTP {})", Quote(where), t.status),
                                &kRedirectRefused)));
  }
  return resp;
}

Result<HttpClient::Whole> HttpClient::Do(const Context& ctx, const HttpRequest& req, size_t limit) {
  auto resp = Send(ctx, req);
  if (!resp) return Fail(resp.error());
  Whole w;
  w.Status = (*resp)->Status;
  w.Headers = (*resp)->Headers;
  // When the limit cuts the body short, the result does not tell; the rest is dropped as the
  // response is destroyed on return.
  auto body = (*resp)->ReadAll(limit);
  if (!body) return Fail(body.error());
  w.Body = std::move(*body);
  return w;
}

}  // namespace skarnolith::platform
