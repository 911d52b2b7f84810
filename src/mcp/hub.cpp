/*
 * Runs the configured tool servers and passes the model's tool calls to them. The constructor
 * gives each startable server a thread; start() connects and lists the tools, and set() publishes
 * the outcome and wakes waiters. Tools() waits for that, then lets refresh() replace an ended
 * connection or a changed list. Find() turns an offered name back into server and tool, Call()
 * sends the request, and ToolAnswer() turns the result into text. Each server has two locks: op_mu
 * spans slow operations, mu only short accesses to its state, and op_mu is taken first where both
 * are needed.
 */
#include "mcp/hub.h"

#include <algorithm>

#include "platform/strings.h"

namespace skarnolith::mcp {

using platform::Error;
using platform::Fail;

namespace {

// The model service's limit on a tool's name.
constexpr size_t kMaxToolName = 64;

constexpr const char* kStarting = "starting";
constexpr const char* kReady = "ready";
constexpr const char* kFailed = "failed";
constexpr const char* kDisabled = "disabled";

std::chrono::milliseconds seconds(const std::optional<int64_t>& configured, std::chrono::seconds fallback) {
  // A missing, zero or negative setting takes the fallback; a configured 5 becomes 5000 ms.
  if (!configured || *configured <= 0) return fallback;
  return std::chrono::seconds(*configured);
}

// The environment with NAME=value entries set (replacing an entry of the same name).
std::vector<std::string> withEntries(std::vector<std::string> env, const std::map<std::string, std::string>& add) {
  for (const auto& [name, value] : add) {
    // The "=" keeps the match to whole names: setting PATH drops "PATH=/bin" but leaves
    // "PATH_X=1".
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// A server at a URL rather than a command of its own.
bool remote(const model::McpServerConfig& cfg) { return (!cfg.Command || cfg.Command->empty()) && cfg.Url; }

std::string commandLine(const model::McpServerConfig& cfg) {
  // This text becomes the detail that Servers() reports during startup, so a URL is shortened to
  // its presentable form first.
  if (remote(cfg)) return ShownUrl(*cfg.Url);
  std::vector<std::string> words;
  if (cfg.Command) words.push_back(*cfg.Command);
  words.insert(words.end(), cfg.Args.begin(), cfg.Args.end());
  return platform::Join(words, " ");
}

}  // namespace

std::string OfferedName(std::string_view server, std::string_view tool) {
  std::string out = "mcp__" + std::string(server) + "__" + std::string(tool);
  // Works byte by byte, so a two-byte UTF-8 letter becomes "__".
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

namespace {

// The tools under their offered names: a name the model service would refuse, or one taken already, is left out.
std::vector<std::pair<std::string, ToolInfo>> offeredTools(std::string_view server, std::vector<ToolInfo>& listed) {
  std::vector<std::pair<std::string, ToolInfo>> tools;
  for (auto& t : listed) {
    std::string offered = OfferedName(server, t.Name);
    // "mcp__" and "__" take 7 of the 64 bytes, leaving 57 for the server and tool names together.
    if (offered.size() > kMaxToolName) continue;
    // Replacing characters can make two names equal: "a.b" and "a_b" both end in "a_b", and the
    // one listed first stays. The ToolInfo keeps the server's own spelling, which Find() hands to
    // the call.
    if (std::any_of(tools.begin(), tools.end(), [&](const auto& e) { return e.first == offered; })) continue;
    tools.emplace_back(std::move(offered), std::move(t));
  }
  return tools;
}

}  // namespace

// Once the threads run, mu guards state, detail, conn and tools, while exits is touched only under
// op_mu. The name and cfg no longer change after construction and are read without a lock.
struct Hub::Server {
  std::string name;
  model::McpServerConfig cfg;
  std::mutex op_mu;  // one start, restart or tool-list read at a time
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string state = kStarting;
  std::string detail;
  std::shared_ptr<Connection> conn;
  std::vector<std::pair<std::string, ToolInfo>> tools;
  int exits = 0;
  std::jthread starter;

  // Replaces the four fields in one locked step, so readers never see a new state with an old
  // connection. Leaving out the last two arguments clears them: a failed, disabled or restarting
  // server offers no tools.
  void set(std::string st, std::string why, std::shared_ptr<Connection> c = nullptr,
           std::vector<std::pair<std::string, ToolInfo>> list = {}) {
    std::lock_guard lock(mu);
    state = std::move(st);
    detail = std::move(why);
    conn = std::move(c);
    tools = std::move(list);
    cv.notify_all();
  }
};

Hub::Hub(const std::map<std::string, model::McpServerConfig>& servers, HubOptions options)
    : options_(std::move(options)), life_(Context::WithCancel(Context::Background())) {
  for (const auto& [name, cfg] : servers) {
    auto s = std::make_unique<Server>();
    s->name = name;
    s->cfg = cfg;
    s->detail = commandLine(cfg);
    if (cfg.Enabled && !*cfg.Enabled) {
      s->state = kDisabled;
      s->detail = "enabled = false";
    } else if (!remote(cfg) && (!cfg.Command || cfg.Command->empty())) {
      s->state = kFailed;
      s->detail = "no command is configured";
    }
    servers_.push_back(std::move(s));
  }
  for (auto& s : servers_) {
    // Servers already marked disabled or failed get no thread. The thread keeps a plain pointer,
    // which stays good because the Server lives on the heap and the destructor joins before it is
    // freed.
    if (s->state != kStarting) continue;
    s->starter = std::jthread([this, srv = s.get()] {
      std::lock_guard op(srv->op_mu);
      start(*srv, false);
    });
  }
}

Hub::~Hub() {
  // Cancelling comes before joining, since a thread may be deep in a handshake that would
  // otherwise run until its timeout.
  life_.Cancel();
  for (auto& s : servers_) {
    if (s->starter.joinable()) s->starter.join();
  }
}

void Hub::notice(std::string line) {
  std::lock_guard lock(notices_mu_);
  notices_.push_back(std::move(line));
}

std::vector<std::string> Hub::TakeNotices() {
  std::lock_guard lock(notices_mu_);
  return std::exchange(notices_, {});
}

Result<std::unique_ptr<Connection>> Hub::launch(const Server& s, std::chrono::milliseconds timeout) {
  platform::ChildOptions o;
  // Command is set here: the constructor marks a server with neither command nor URL as failed,
  // and such a server never reaches start().
  o.Program = *s.cfg.Command;
  o.Args = s.cfg.Args;
  o.Env = withEntries(options_.Env, s.cfg.Env);
  o.Dir = options_.Dir;
  // A server's diagnostics would write over the chat's screen.
  o.StderrMode = platform::Stdio::kNull;
  o.NewSession = true;
  return Connection::Open(life_, std::move(o), options_.Launch, timeout);
}

void Hub::start(Server& s, bool restart) {
  auto timeout = seconds(s.cfg.StartupTimeoutSec, kDefaultStartupTimeout);
  auto conn = remote(s.cfg) ? Connection::OpenUrl(life_, *s.cfg.Url, timeout) : launch(s, timeout);
  // A failed connection is carried over as a failed listing, so one check below handles both.
  Result<std::vector<ToolInfo>> listed = conn ? (*conn)->ListTools(life_, timeout) : Fail(conn.error());
  if (!listed) {
    std::string why = listed.error().message();
    s.set(kFailed, why);
    // A start cut short by the hub's own shutdown is not worth telling the user about.
    if (!life_.Done()) {
      notice(fmt::format("MCP server `{}` {}: {}", s.name, restart ? "could not be restarted" : "did not start", why));
    }
    return;
  }
  std::string info = (*conn)->server_info();
  s.set(kReady, std::move(info), std::shared_ptr<Connection>(std::move(*conn)), offeredTools(s.name, *listed));
}

void Hub::refresh(const Context& ctx, Server& s) {
  std::lock_guard op(s.op_mu);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(s.mu);
    // Only a ready server is looked after, so one whose restart failed is not tried again.
    if (s.state != kReady) return;
    conn = s.conn;
  }
  if (!conn->Alive()) {
    // A server at a URL does not exit; its session ends.
    bool url = remote(s.cfg);
    // The first end makes exits 1 and leads to a restart; the second makes it 2 and disables the
    // server, even if it worked well in between.
    if (++s.exits >= 2) {
      s.set(kDisabled, url ? "ended its session twice" : "exited twice");
      notice(fmt::format("MCP server `{}` {} again and is disabled for this session.", s.name,
                         url ? "ended its session" : "exited"));
      return;
    }
    // Drops the dead connection and its tools, and makes waitStarted() hold other callers until
    // start() publishes a result.
    s.set(kStarting, url ? "reconnecting after its session ended" : "restarting after it exited");
    start(s, true);
    return;
  }
  if (!conn->TakeToolsChanged()) return;
  // The request runs without mu, so Servers() and Find() can still read the old list meanwhile.
  auto listed = conn->ListTools(ctx, seconds(s.cfg.ToolTimeoutSec, kDefaultToolTimeout));
  if (!listed) return;  // the old list stays; a later change notice tries again
  auto tools = offeredTools(s.name, *listed);
  std::lock_guard lock(s.mu);
  s.tools = std::move(tools);
}

void Hub::waitStarted(const Context& ctx, Server& s) {
  // The callback locks mu, so it is registered before this thread does. Notifying under the lock
  // keeps the wake-up from falling between the predicate's test and the sleep.
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.state != kStarting || ctx.Done(); });
}

std::vector<std::pair<std::string, ToolInfo>> Hub::Tools(const Context& ctx) {
  std::vector<std::pair<std::string, ToolInfo>> out;
  for (auto& s : servers_) {
    waitStarted(ctx, *s);
    // When ctx ends, the tools gathered so far are returned.
    if (ctx.Done()) break;
    refresh(ctx, *s);
    std::lock_guard lock(s->mu);
    if (s->state == kReady) out.insert(out.end(), s->tools.begin(), s->tools.end());
  }
  return out;
}

std::optional<ToolRef> Hub::Find(const Context& ctx, std::string_view offered) {
  for (const auto& s : servers_) {
    waitStarted(ctx, *s);
    std::lock_guard lock(s->mu);
    // No state check is needed, as set() empties the list of a server that is not ready.
    for (const auto& [name, tool] : s->tools) {
      if (name == offered) return ToolRef{s->name, tool.Name, tool.ReadOnly};
    }
  }
  return std::nullopt;
}

Result<Json> Hub::Call(const Context& ctx, const ToolRef& tool, const Json& arguments) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name == tool.Server; });
  if (it == servers_.end()) return Fail(platform::Errorf("MCP server `{}` is not configured", tool.Server));
  Server& s = **it;
  refresh(ctx, s);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(s.mu);
    if (s.state != kReady) {
      return Fail(platform::Errorf("MCP server `{}` is not available ({}: {})", s.name, s.state, s.detail));
    }
    // The shared copy keeps the connection alive through the request, even if another thread
    // restarts the server meanwhile.
    conn = s.conn;
  }
  // Arguments that are not an object, such as null, are sent as {}.
  Json params{{"name", tool.Tool}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  auto result = conn->Request(ctx, "tools/call", std::move(params), seconds(s.cfg.ToolTimeoutSec, kDefaultToolTimeout));
  if (!result) return Fail(platform::Wrapf(result.error(), "MCP server `{}`: tool {}", s.name, tool.Tool));
  return result;
}

std::vector<ServerView> Hub::Servers() const {
  std::vector<ServerView> out;
  for (const auto& s : servers_) {
    std::lock_guard lock(s->mu);
    // Does not wait for startup, so a server may be shown as "starting".
    out.push_back(ServerView{s->name, s->state, s->detail, s->tools});
  }
  return out;
}

Result<std::string> ToolAnswer(const Json& result) {
  std::vector<std::string> parts;
  if (const Json* content = platform::JsonArray(result, "content")) {
    for (const Json& c : *content) {
      std::string type = platform::JsonString(c, "type").value_or("");
      if (type == "text") {
        parts.push_back(platform::JsonString(c, "text").value_or(""));
      } else if (type == "resource") {
        const Json* res = platform::JsonObject(c, "resource");
        auto text = res != nullptr ? platform::JsonString(*res, "text") : std::nullopt;
        auto uri = res != nullptr ? platform::JsonString(*res, "uri") : std::nullopt;
        parts.push_back(text ? *text : "[resource " + uri.value_or("") + "]");
      } else if (type == "resource_link") {
        parts.push_back("[resource link " + platform::JsonString(c, "uri").value_or("") + "]");
      } else if (!type.empty()) {
        // Images and audio cannot travel in a text answer; the model learns that they were there.
        parts.push_back("[" + type + " " + platform::JsonString(c, "mimeType").value_or("") + "]");
      }
    }
  }
  // A text "done" followed by a PNG image gives "done\n[image image/png]".
  std::string output = platform::Join(parts, "\n");
  if (platform::JsonBool(result, "isError").value_or(false)) {
    return Fail(Error(output.empty() ? std::string("the tool reported an error") : output));
  }
  Json answer{{"ok", true}, {"output", output}};
  // An absent or null value adds no key to the answer.
  if (auto it = result.find("structuredContent"); it != result.end() && !it->is_null()) {
    answer["structured_content"] = *it;
  }
  return platform::WriteJSON(answer);
}

}  // namespace skarnolith::mcp
