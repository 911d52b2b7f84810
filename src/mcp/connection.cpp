/*
 * Runs the client's side of a JSON-RPC conversation over a transport. Opening ties the transport's
 * callbacks to a new connection and performs the handshake before handing it out. Request then
 * registers an empty slot in pending_, sends its message and sleeps on cv_; dispatch fills the
 * slot, while ended records why the server went. Both wake every waiter, and each looks at its own
 * slot. mu_ guards the slots and gone_, and isn't held while a message is sent.
 */
#include "mcp/connection.h"

#include <algorithm>

namespace skarnolith::mcp {

using platform::Error;
using platform::Fail;

namespace {

constexpr int kMethodNotFound = -32601;

std::string errorText(const Json& error) {
  if (!error.is_object()) return "the server answered with an error";
  std::string message = platform::JsonString(error, "message").value_or("the server answered with an error");
  // The cast prints the code as a whole number, as in "-32601: no such method".
  if (auto code = platform::JsonNumber(error, "code")) return fmt::format("{}: {}", static_cast<int64_t>(*code), message);
  return message;
}

std::string secondsText(std::chrono::milliseconds d) {
  // Rounds up, so a short limit doesn't read as 0s: 1500 ms plus 999 is 2499, shown as "2s", and 1
  // ms becomes "1s".
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count());
}

}  // namespace

bool SupportedProtocol(std::string_view version) {
  for (std::string_view v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    if (version == v) return true;
  }
  return false;
}

Result<std::unique_ptr<Connection>> Connection::Open(const Context& ctx, platform::ChildOptions options,
                                                     const Launcher& launch, std::chrono::milliseconds timeout) {
  // On the heap before the transport starts, because the handlers keep this address; moving the
  // unique_ptr later leaves it unchanged.
  std::unique_ptr<Connection> c(new Connection());
  auto transport = StartStdio(std::move(options), launch, c->handlers());
  if (!transport) return Fail(transport.error());
  c->transport_ = std::move(*transport);
  return handshake(ctx, std::move(c), timeout);
}

Result<std::unique_ptr<Connection>> Connection::OpenUrl(const Context& ctx, const std::string& url,
                                                        std::chrono::milliseconds timeout) {
  std::unique_ptr<Connection> c(new Connection());
  auto transport = StartHttp(url, c->handlers());
  if (!transport) return Fail(transport.error());
  c->transport_ = std::move(*transport);
  return handshake(ctx, std::move(c), timeout);
}

TransportHandlers Connection::handlers() {
  return TransportHandlers{[this](Json m) { dispatch(std::move(m)); }, [this](std::string why) { ended(why); }};
}

Result<std::unique_ptr<Connection>> Connection::handshake(const Context& ctx, std::unique_ptr<Connection> c,
                                                          std::chrono::milliseconds timeout) {
  Json params{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "skarnolith"}, {"version", "1.0.0"}}}};
  // The function owns c, so each early return below destroys the connection and its transport.
  auto init = c->Request(ctx, "initialize", std::move(params), timeout);
  if (!init) return Fail(init.error().Wrap("initialize"));
  std::string version = platform::JsonString(*init, "protocolVersion").value_or("");
  // The server may choose another revision than the one asked for, as long as it is listed. A
  // missing version reads as empty text and fails here.
  if (!SupportedProtocol(version)) {
    return Fail(platform::Errorf("initialize: the server speaks protocol version \"{}\", which this client does not",
                                 version));
  }
  // This and server_info_ are set only during the handshake, which is why their getters take no
  // lock.
  c->protocol_version_ = version;
  if (const Json* info = platform::JsonObject(*init, "serverInfo")) {
    c->server_info_ = platform::JsonString(*info, "name").value_or("");
    if (auto v = platform::JsonString(*info, "version")) c->server_info_ += " " + *v;
  }
  if (auto st = c->Notify("notifications/initialized", nullptr); !st) return Fail(st.error());
  return c;
}

Connection::~Connection() {
  // The transport's threads deliver into this connection: they end first.
  transport_.reset();
}

bool Connection::Alive() const {
  std::lock_guard lock(mu_);
  return !gone_;
}

// Reads and clears in one atomic step, so a notice arriving at the same moment is either returned
// now or kept for the next call.
bool Connection::TakeToolsChanged() { return tools_changed_.exchange(false); }

void Connection::ended(std::string why) {
  std::lock_guard lock(mu_);
  // The first reason stays; later ones are ignored.
  if (!gone_) gone_ = std::move(why);
  cv_.notify_all();
}

Status Connection::write(const Json& message) { return transport_->Send(message); }

Status Connection::Notify(std::string_view method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"method", method}};
  // Null params leave the member out altogether.
  if (!params.is_null()) message["params"] = std::move(params);
  return write(message);
}

Result<Json> Connection::Request(const Context& ctx, std::string_view method, Json params,
                                 std::chrono::milliseconds timeout) {
  if (auto e = ctx.Err()) return Fail(*e);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that registers the slot: if the server goes after this, the wait
    // below sees gone_.
    if (gone_) return Fail(Error(*gone_));
    id = next_id_++;
    // Registered before sending, since the answer may arrive on another thread before write
    // returns. An empty slot means still waiting.
    pending_[id] = std::nullopt;
  }
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  if (auto st = write(message); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(st.error());
  }

  // Taking mu_ before notifying keeps a cancellation from slipping in between the waiter's check
  // and its sleep, where the wake-up would be lost.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // False only when the deadline passed with none of the three conditions met.
  bool answered = cv_.wait_until(lock, deadline, [&] { return pending_[id].has_value() || gone_ || ctx.Done(); });
  // Taken before gone_ is considered, so an answer that came just before the server went still
  // counts.
  std::optional<Json> answer = std::move(pending_[id]);
  pending_.erase(id);
  std::optional<std::string> gone = gone_;
  // The wake callback takes mu_, so the lock is let go before the callback is reset and before
  // anything more is sent.
  lock.unlock();
  wake.Reset();

  if (answer) {
    transport_->Forget(id);
    if (auto it = answer->find("error"); it != answer->end()) return Fail(Error(errorText(*it)));
    auto it = answer->find("result");
    // An answer with neither "error" nor "result" counts as an empty result.
    return it == answer->end() ? Json::object() : std::move(*it);
  }
  if (!gone) {
    // A cancelled context gives its own error; a wait that ran out gives the time limit, such as
    // "no answer within 2s" for 1500 ms.
    Error why = answered && ctx.Err() ? *ctx.Err() : Error(fmt::format("no answer within {}", secondsText(timeout)));
    // The server may stop the work; its late answer, should one come, finds no one waiting and is dropped. The
    // notice goes before the request's own exchange is dropped, so a server sees why the request went.
    (void)Notify("notifications/cancelled", Json{{"requestId", id}, {"reason", why.message()}});
    transport_->Forget(id);
    return Fail(std::move(why));
  }
  transport_->Forget(id);
  return Fail(Error(*gone));
}

Result<std::vector<ToolInfo>> Connection::ListTools(const Context& ctx, std::chrono::milliseconds timeout) {
  std::vector<ToolInfo> tools;
  std::optional<std::string> cursor;
  // A server that hands back the cursor it was given would keep this loop going for ever.
  std::vector<std::string> seen;
  do {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    // The timeout applies to each page: three pages at 10 s each may take up to 30 s.
    auto page = Request(ctx, "tools/list", std::move(params), timeout);
    if (!page) return Fail(page.error().Wrap("tools/list"));
    if (const Json* list = platform::JsonArray(*page, "tools")) {
      for (const Json& t : *list) {
        auto name = platform::JsonString(t, "name");
        // A tool without a name is skipped and the rest of the page kept.
        if (!name || name->empty()) continue;
        ToolInfo info;
        info.Name = *name;
        info.Description = platform::JsonString(t, "description").value_or("");
        if (const Json* schema = platform::JsonObject(t, "inputSchema")) info.InputSchema = *schema;
        if (const Json* notes = platform::JsonObject(t, "annotations")) {
          // A missing hint counts as not read-only.
          info.ReadOnly = platform::JsonBool(*notes, "readOnlyHint").value_or(false);
        }
        tools.push_back(std::move(info));
      }
    }
    cursor = platform::JsonString(*page, "nextCursor");
    // Compares with every earlier cursor, not just the last, so a cycle such as a, b, a is caught
    // as well.
    if (cursor && std::find(seen.begin(), seen.end(), *cursor) != seen.end()) {
      return Fail(Error("tools/list: the server repeated a page cursor"));
    }
    if (cursor) seen.push_back(*cursor);
  } while (cursor);
  return tools;
}

void Connection::dispatch(Json message) {
  auto method = platform::JsonString(message, "method");
  auto id = message.find("id");
  if (!method) {
    // Request numbers its messages with integers, so an answer with any other id, or none, has no
    // slot to go to.
    if (id == message.end() || !id->is_number_integer()) return;
    std::lock_guard lock(mu_);
    auto it = pending_.find(id->get<int64_t>());
    // No slot means that the request has already given up or finished.
    if (it == pending_.end()) return;
    it->second = std::move(message);
    cv_.notify_all();
    return;
  }
  if (id == message.end()) {
    // Only raises the flag, so the delivering thread doesn't wait on a new listing;
    // TakeToolsChanged picks it up. Other notices are ignored.
    if (*method == "notifications/tools/list_changed") tools_changed_ = true;
    return;
  }
  // The server's id is echoed as it came, be it a number or a string, so the server can match the
  // answer.
  Json answer{{"jsonrpc", "2.0"}, {"id", *id}};
  if (*method == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = Json{{"code", kMethodNotFound}, {"message", "method not supported by this client: " + *method}};
  }
  (void)write(answer);
}

}  // namespace skarnolith::mcp
