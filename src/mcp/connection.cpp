#include "mcp/connection.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace skarnolith::mcp {

using platform::Error;
using platform::Fail;

namespace {

// A line longer than this is no message this client can use; it is dropped so a runaway server cannot exhaust memory.
constexpr size_t kMaxLine = 64u << 20;
constexpr int kMethodNotFound = -32601;

std::string errorText(const Json& error) {
  if (!error.is_object()) return "the server answered with an error";
  std::string message = platform::JsonString(error, "message").value_or("the server answered with an error");
  if (auto code = platform::JsonNumber(error, "code")) return fmt::format("{}: {}", static_cast<int64_t>(*code), message);
  return message;
}

std::string secondsText(std::chrono::milliseconds d) {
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
  std::unique_ptr<Connection> c(new Connection());
  auto stop = platform::SelfPipe::Open();
  if (!stop) return Fail(stop.error());
  c->stop_ = std::move(*stop);
  options.StdinMode = platform::Stdio::kPipe;
  options.StdoutMode = platform::Stdio::kPipe;
  auto child = launch ? launch(std::move(options)) : platform::Child::Start(std::move(options));
  if (!child) return Fail(child.error());
  c->child_.emplace(std::move(*child));
  c->in_ = c->child_->TakeStdin();
  platform::UniqueFd out = c->child_->TakeStdout();
  c->reader_ = std::jthread([conn = c.get(), fd = std::move(out)]() { conn->readLoop(fd.get()); });

  Json params{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "skarnolith"}, {"version", "1.0.0"}}}};
  auto init = c->Request(ctx, "initialize", std::move(params), timeout);
  if (!init) return Fail(init.error().Wrap("initialize"));
  std::string version = platform::JsonString(*init, "protocolVersion").value_or("");
  if (!SupportedProtocol(version)) {
    return Fail(platform::Errorf("initialize: the server speaks protocol version \"{}\", which this client does not",
                                 version));
  }
  c->protocol_version_ = version;
  if (const Json* info = platform::JsonObject(*init, "serverInfo")) {
    c->server_info_ = platform::JsonString(*info, "name").value_or("");
    if (auto v = platform::JsonString(*info, "version")) c->server_info_ += " " + *v;
  }
  if (auto st = c->Notify("notifications/initialized", nullptr); !st) return Fail(st.error());
  return c;
}

Connection::~Connection() {
  stop_.Notify();
  in_.Reset();
  if (reader_.joinable()) reader_.join();
  // Destroying the child kills its whole process group and reaps it.
}

bool Connection::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

bool Connection::TakeToolsChanged() { return tools_changed_.exchange(false); }

Status Connection::write(const Json& message) {
  std::string line = platform::WriteJSON(message);
  line.push_back('\n');
  std::lock_guard lock(write_mu_);
  if (!in_) return Fail(Error("the server's input is closed"));
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(in_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Sys(errno, "write to the server"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status Connection::Notify(std::string_view method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return write(message);
}

Result<Json> Connection::Request(const Context& ctx, std::string_view method, Json params,
                                 std::chrono::milliseconds timeout) {
  if (auto e = ctx.Err()) return Fail(*e);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (!alive_) return Fail(Error("the server exited"));
    id = next_id_++;
    pending_[id] = std::nullopt;
  }
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  if (auto st = write(message); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(st.error());
  }

  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  bool answered = cv_.wait_until(lock, deadline, [&] { return pending_[id].has_value() || !alive_ || ctx.Done(); });
  std::optional<Json> answer = std::move(pending_[id]);
  pending_.erase(id);
  bool alive = alive_;
  lock.unlock();
  wake.Reset();

  if (answer) {
    if (auto it = answer->find("error"); it != answer->end()) return Fail(Error(errorText(*it)));
    auto it = answer->find("result");
    return it == answer->end() ? Json::object() : std::move(*it);
  }
  if (!alive) return Fail(Error("the server exited"));
  Error why = answered && ctx.Err() ? *ctx.Err() : Error(fmt::format("no answer within {}", secondsText(timeout)));
  // The server may stop the work; its late answer, should one come, finds no one waiting and is dropped.
  (void)Notify("notifications/cancelled", Json{{"requestId", id}, {"reason", why.message()}});
  return Fail(std::move(why));
}

Result<std::vector<ToolInfo>> Connection::ListTools(const Context& ctx, std::chrono::milliseconds timeout) {
  std::vector<ToolInfo> tools;
  std::optional<std::string> cursor;
  // A server that hands back the cursor it was given would keep this loop going for ever.
  std::vector<std::string> seen;
  do {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = Request(ctx, "tools/list", std::move(params), timeout);
    if (!page) return Fail(page.error().Wrap("tools/list"));
    if (const Json* list = platform::JsonArray(*page, "tools")) {
      for (const Json& t : *list) {
        auto name = platform::JsonString(t, "name");
        if (!name || name->empty()) continue;
        ToolInfo info;
        info.Name = *name;
        info.Description = platform::JsonString(t, "description").value_or("");
        if (const Json* schema = platform::JsonObject(t, "inputSchema")) info.InputSchema = *schema;
        if (const Json* notes = platform::JsonObject(t, "annotations")) {
          info.ReadOnly = platform::JsonBool(*notes, "readOnlyHint").value_or(false);
        }
        tools.push_back(std::move(info));
      }
    }
    cursor = platform::JsonString(*page, "nextCursor");
    if (cursor && std::find(seen.begin(), seen.end(), *cursor) != seen.end()) {
      return Fail(Error("tools/list: the server repeated a page cursor"));
    }
    if (cursor) seen.push_back(*cursor);
  } while (cursor);
  return tools;
}

void Connection::readLoop(int fd) {
  std::string buffer;
  char chunk[65536];
  bool dropping = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.ReadFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    size_t start = buffer.size();
    buffer.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = buffer.find('\n', std::max(from, start))) != std::string::npos; from = nl + 1, start = from) {
      if (!dropping) dispatch(buffer.substr(from, nl - from));
      dropping = false;
    }
    buffer.erase(0, from);
    if (buffer.size() > kMaxLine) {
      buffer.clear();
      dropping = true;
    }
  }
  std::lock_guard lock(mu_);
  alive_ = false;
  cv_.notify_all();
}

void Connection::dispatch(const std::string& line) {
  auto message = platform::ParseJSON(line);
  // Servers may log to their output by mistake; what is not a message is passed over.
  if (!message || !message->is_object()) return;
  auto method = platform::JsonString(*message, "method");
  auto id = message->find("id");
  if (!method) {
    if (id == message->end() || !id->is_number_integer()) return;
    std::lock_guard lock(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;
    it->second = std::move(*message);
    cv_.notify_all();
    return;
  }
  if (id == message->end()) {
    if (*method == "notifications/tools/list_changed") tools_changed_ = true;
    return;
  }
  Json answer{{"jsonrpc", "2.0"}, {"id", *id}};
  if (*method == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = Json{{"code", kMethodNotFound}, {"message", "method not supported by this client: " + *method}};
  }
  (void)write(answer);
}

}  // namespace skarnolith::mcp
