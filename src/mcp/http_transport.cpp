// A server at a URL, over streamable HTTP. Every message is POSTed; a request's answer comes back as the body or on an
// event stream in the answer, which may carry the server's own requests and notices first. A stream that ends before
// the answer is taken up again with GET and the last event id, after the delay the server asked for. Notices
// unrelated to any request (a changed tool list) come on a stream the client opens with GET once the session is
// initialized. The session id the server hands out at "initialize" travels with every later message, and the session
// is ended with DELETE when the transport goes.
#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "mcp/sse.h"
#include "mcp/transport.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/strings.h"

namespace skarnolith::mcp {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

constexpr size_t kMaxBody = 64u << 20;
// How long a notice or an answer to the server may take to be taken; nothing waits for it beyond that.
constexpr std::chrono::seconds kSendTimeout{10};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kEndTimeout{2};
// The wait before a stream is taken up again when the server named none.
constexpr int64_t kDefaultRetryMs = 1000;

bool isEventStream(const HttpResponse& r) {
  return platform::AsciiLower(r.Headers.Get("Content-Type").value_or("")).starts_with("text/event-stream");
}

std::string statusText(HttpResponse& r) {
  auto body = r.ReadAll(512);
  std::string text = fmt::format("HTTP status {}", r.Status);
  if (body && !platform::TrimSpace(*body).empty()) text += ": " + std::string(platform::TrimSpace(*body));
  return text;
}

class HttpTransport : public Transport {
 public:
  HttpTransport(std::string url, TransportHandlers handlers)
      : url_(std::move(url)),
        handlers_(std::move(handlers)),
        life_(Context::WithCancel(Context::Background())),
        client_(platform::HttpClientOptions{.Timeout = std::nullopt,
                                            .ConnectTimeout = kConnectTimeout,
                                            .RefuseRedirects = true}) {}

  ~HttpTransport() override {
    life_.Cancel();
    std::list<Exchange> exchanges;
    {
      std::lock_guard lock(mu_);
      exchanges.swap(exchanges_);
    }
    exchanges.clear();  // joins them
    if (listener_.joinable()) listener_.join();
    std::string session = sessionId();
    if (session.empty()) return;
    HttpRequest req = request("DELETE");
    (void)client_.Do(Context::WithTimeout(Context::Background(), kEndTimeout), req, 0);
  }

  Status Send(const Json& message) override {
    reap();
    auto method = platform::JsonString(message, "method");
    auto id = message.find("id");
    bool isRequest = method && id != message.end() && id->is_number_integer();
    if (isRequest && *method == "initialize") {
      std::lock_guard lock(mu_);
      init_id_ = id->get<int64_t>();
    }
    // The handshake's end goes before anything else the client sends, and opens the stream of the server's notices.
    if (method == "notifications/initialized") {
      auto st = post(Context::WithTimeout(life_, kSendTimeout), message, std::nullopt);
      if (st) listener_ = std::jthread([this] { listen(); });
      return st;
    }
    // Everything else travels on a thread of its own, so neither a caller nor a stream waits on a slow server.
    std::optional<int64_t> rid;
    if (isRequest) rid = id->get<int64_t>();
    std::lock_guard lock(mu_);
    Exchange& ex = exchanges_.emplace_back(rid, rid ? Context::WithCancel(life_) : Context::WithTimeout(life_, kSendTimeout));
    ex.thread = std::jthread([this, &ex, message] {
      auto st = post(ex.ctx, message, ex.id);
      if (!st && ex.id && !ex.ctx.Done()) deliver(LocalErrorAnswer(*ex.id, st.error().message()));
      ex.done = true;
    });
    return {};
  }

  void Forget(int64_t id) override {
    std::lock_guard lock(mu_);
    for (auto& ex : exchanges_) {
      if (ex.id == id) ex.ctx.Cancel();
    }
  }

 private:
  struct Exchange {
    Exchange(std::optional<int64_t> i, Context c) : id(i), ctx(std::move(c)) {}
    std::optional<int64_t> id;  // a request's
    Context ctx;
    std::atomic<bool> done{false};
    std::jthread thread;  // last: joined before the rest goes
  };

  // A transfer's error names the URL; a token in its query or user part stays out of what the user and the model see.
  Error hidden(const Error& e) const {
    return Error(platform::ReplaceAll(e.message(), url_, ShownUrl(url_)), e.id());
  }

  std::string sessionId() const {
    std::lock_guard lock(mu_);
    return session_;
  }

  HttpRequest request(std::string method) const {
    HttpRequest req;
    req.Method = std::move(method);
    req.URL = url_;
    std::lock_guard lock(mu_);
    if (!session_.empty()) req.Headers.Set("Mcp-Session-Id", session_);
    if (!protocol_.empty()) req.Headers.Set("MCP-Protocol-Version", protocol_);
    return req;
  }

  // Joins the exchanges that have finished.
  void reap() {
    std::list<Exchange> finished;
    std::lock_guard lock(mu_);
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), exchanges_, it);
      it = next;
    }
    // The finished threads are joined as this returns, after the lock is let go.
  }

  void deliver(Json message) {
    if (!message.is_object()) return;
    {
      std::lock_guard lock(mu_);
      auto id = message.find("id");
      if (init_id_ && id != message.end() && id->is_number_integer() && id->get<int64_t>() == *init_id_) {
        if (const Json* result = platform::JsonObject(message, "result")) {
          protocol_ = platform::JsonString(*result, "protocolVersion").value_or("");
        }
      }
    }
    handlers_.Deliver(std::move(message));
  }

  void deliverBody(std::string_view body) {
    auto parsed = platform::ParseJSON(body);
    if (!parsed) return;
    if (parsed->is_array()) {
      for (auto& m : *parsed) deliver(std::move(m));
    } else {
      deliver(std::move(*parsed));
    }
  }

  // POSTs one message and hands on what comes back. For a request (id set), returns once its answer came or can no
  // longer come.
  Status post(const Context& ctx, const Json& message, std::optional<int64_t> id) {
    HttpRequest req = request("POST");
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("Accept", "application/json, text/event-stream");
    req.Body = platform::WriteJSON(message);
    bool hadSession = !req.Headers.Get("Mcp-Session-Id").value_or("").empty();
    auto sent = client_.Send(ctx, req);
    if (!sent) {
      Error why = hidden(sent.error());
      if (!ctx.Done() && id) handlers_.Ended(why.message());
      return Fail(std::move(why));
    }
    HttpResponse& resp = **sent;
    if (auto session = resp.Headers.Get("Mcp-Session-Id"); session && platform::JsonString(message, "method") == "initialize") {
      std::lock_guard lock(mu_);
      session_ = *session;
    }
    if (resp.Status == 404 && hadSession) {
      handlers_.Ended("the server ended the session");
      return Fail(Error("the server ended the session"));
    }
    if (resp.Status < 200 || resp.Status >= 300) {
      auto body = resp.ReadAll(4096);
      std::string text = body ? std::string(platform::TrimSpace(*body)) : std::string();
      // A JSON-RPC error in the body says more than the status.
      auto parsed = platform::ParseJSON(text);
      if (id && parsed && parsed->is_object() && platform::JsonObject(*parsed, "error") != nullptr) {
        (*parsed)["id"] = *id;
        deliver(std::move(*parsed));
        return {};
      }
      return Fail(Error(text.empty() ? fmt::format("HTTP status {}", resp.Status)
                                     : fmt::format("HTTP status {}: {}", resp.Status, text.substr(0, 512))));
    }
    if (resp.Status == 202 || resp.Status == 204) return {};
    if (isEventStream(resp)) return readEvents(ctx, std::move(*sent), id);
    auto body = resp.ReadAll(kMaxBody);
    if (!body) return Fail(body.error());
    deliverBody(*body);
    return {};
  }

  // The messages of an event stream until it ends; for a request, takes the stream up again until its answer came.
  Status readEvents(const Context& ctx, std::unique_ptr<HttpResponse> resp, std::optional<int64_t> id) {
    SseParser parser;
    bool answered = false;
    auto emit = [&](const SseEvent& e) {
      if (e.Type != "message") return;
      auto m = platform::ParseJSON(e.Data);
      if (!m || !m->is_object()) return;  // a priming event carries no message
      auto mid = m->find("id");
      if (id && mid != m->end() && *mid == Json(*id) && !m->contains("method")) answered = true;
      deliver(std::move(*m));
    };
    for (;;) {
      auto st = resp->ForEachChunk([&](std::string_view piece) {
        parser.Feed(piece, emit);
        return !ctx.Done();
      });
      resp.reset();
      if (ctx.Done() || !id || answered) return {};
      // The server ended the stream before the answer; it can only be taken up where it stopped.
      if (parser.last_event_id().empty()) {
        return Fail(st ? Error("the server closed the event stream before answering") : st.error());
      }
      if (!ctx.Sleep(std::chrono::milliseconds(parser.retry_ms().value_or(kDefaultRetryMs)))) return {};
      auto resumed = resume(ctx, parser.last_event_id());
      if (!resumed) return Fail(resumed.error().Wrap("resume the event stream"));
      resp = std::move(*resumed);
    }
  }

  Result<std::unique_ptr<HttpResponse>> resume(const Context& ctx, const std::string& lastId) {
    HttpRequest req = request("GET");
    req.Headers.Set("Accept", "text/event-stream");
    if (!lastId.empty()) req.Headers.Set("Last-Event-ID", lastId);
    auto sent = client_.Send(ctx, req);
    if (!sent) return Fail(hidden(sent.error()));
    if ((*sent)->Status != 200 || !isEventStream(**sent)) return Fail(Error(statusText(**sent)));
    return sent;
  }

  // The stream of the server's own notices, for as long as the session lasts. A server that offers none (405) or a
  // stream that ends without a single event is not asked again.
  void listen() {
    std::string lastId;
    for (;;) {
      auto resp = resume(life_, lastId);
      if (!resp) return;
      SseParser parser;
      bool any = false;
      (void)(*resp)->ForEachChunk([&](std::string_view piece) {
        parser.Feed(piece, [&](const SseEvent& e) {
          any = true;
          if (e.Type != "message") return;
          auto m = platform::ParseJSON(e.Data);
          if (m && m->is_object()) deliver(std::move(*m));
        });
        return !life_.Done();
      });
      if (!parser.last_event_id().empty()) {
        any = true;
        lastId = parser.last_event_id();
      }
      if (!any || !life_.Sleep(std::chrono::milliseconds(parser.retry_ms().value_or(kDefaultRetryMs)))) return;
    }
  }

  const std::string url_;
  TransportHandlers handlers_;
  Context life_;
  platform::HttpClient client_;
  mutable std::mutex mu_;
  std::string session_;
  std::string protocol_;
  std::optional<int64_t> init_id_;
  std::list<Exchange> exchanges_;
  std::jthread listener_;
};

}  // namespace

std::string ShownUrl(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  size_t scheme = shown.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = shown.find('@', from);
  if (at != std::string::npos && at < shown.find('/', from)) shown.erase(from, at + 1 - from);
  return shown;
}

Result<std::unique_ptr<Transport>> StartHttp(const std::string& url, TransportHandlers handlers) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail(platform::Errorf("the URL {} is not http or https", ShownUrl(url)));
  }
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(url, std::move(handlers)));
}

}  // namespace skarnolith::mcp
