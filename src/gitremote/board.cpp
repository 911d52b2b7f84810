// The `board` command family: options or a JSON object on standard input become one signed board action.
#include <unistd.h>

#include <cstdio>

#include "gitremote/client.h"
#include "gitremote/origin.h"
#include "platform/flags.h"
#include "platform/random.h"

namespace skarnolith::gitremote {

using platform::Error;
using platform::Fail;

namespace {

constexpr std::string_view kUsage =
    "Usage: skarnolith board <list|get|create|edit|comment|move|assign|take|archive|unarchive|reset> [--repo URL] "
    "[--id N] [--version N] [--title TEXT] [--body TEXT] [--comment TEXT] [--lane LANE] [--assignee USER] "
    "[--confirm]\nUse --json to read action fields from stdin. Repository defaults to origin. Updates require the "
    "story version from list/get. Reset is owner-only and requires --confirm.";

// The accepted commands; a new one must be added to the usage text as well.
constexpr std::string_view kCommands[] = {"list", "get",  "create",  "edit",      "comment", "move",
                                          "assign", "take", "archive", "unarchive", "reset"};
constexpr size_t kMaxStdin = 16385;

void print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Collects standard input until it ends or the cap is reached, then requires a JSON object,
// because the caller sets the action's fields on it by key.
Result<Json> readStdinObject() {
  std::string in;
  char buf[4096];
  while (in.size() < kMaxStdin) {
    // The smaller of the buffer and the room left keeps the total within the cap: after four full
    // reads of 4096 bytes, 16384 are held and the next read asks for a single byte.
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, kMaxStdin - in.size()));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read standard input"));
    }
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  auto v = platform::ParseJSON(in);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("board input must be a JSON object"));
  return v;
}

// The logical name of the repository option, or of the checkout's origin.
Result<std::string> boardRepository(const Context& ctx, std::string repo) {
  // The checkout is consulted only when no repository was named, so --repo also works outside one.
  if (repo.empty()) {
    auto origin = OriginURL(ctx);
    if (!origin) return Fail(Error("provide --repo or run inside a checkout with a Skarnolith origin"));
    repo = *origin;
  }
  if (repo.size() >= 7 && repo.starts_with("valdra/")) repo = "skarnolith://" + repo;
  return Logical(repo);
}

}  // namespace

// Checks the command name and options first, then builds the action object, resolves the
// repository, loads the identity and makes one call. A mistake in the arguments is therefore
// reported before standard input is read or anything is sent.
Status RunBoard(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help") {
    print(std::string(kUsage) + "\n");
    return {};
  }
  const std::string& op = args[0];
  if (std::find(std::begin(kCommands), std::end(kCommands), op) == std::end(kCommands)) {
    return Fail(Error("unknown board command"));
  }
  std::string repo, title, body, comment, lane, assignee, requestId;
  int64_t id = 0, version = 0, after = 0;
  bool confirm = false, agent = false, json = false;
  platform::FlagSet fs("board " + op);
  fs.String("repo", &repo, "Repository URL or logical name (defaults to origin)");
  fs.Int("id", &id, "Story ID");
  fs.Int("version", &version, "Observed story version");
  fs.String("title", &title, "Story title");
  fs.String("body", &body, "Story description");
  fs.String("comment", &comment, "Comment text");
  fs.String("lane", &lane, "Target lane");
  fs.String("assignee", &assignee, "Assigned participant, or empty to unassign");
  fs.Int("after", &after, "Place after story ID; 0 places first");
  fs.Bool("confirm", &confirm, "Confirm destructive board reset");
  fs.Bool("agent", &agent, "Label this action as agent-initiated");
  fs.String("request-id", &requestId, "Idempotency key (32 hex characters)");
  fs.Bool("json", &json, "Read action fields as JSON from stdin");
  // Skips the command name, which has already been taken as op.
  if (auto st = fs.Parse({args.begin() + 1, args.end()}); !st) {
    // Asking for help counts as success, not as a failed parse.
    if (st.error().Is(platform::kFlagHelp)) return {};
    return st;
  }
  if (!fs.Args().empty()) return Fail(Error("unexpected board arguments"));

  Json board = Json::object();
  // Standard input is read only on request, so the command does not wait on a terminal otherwise.
  if (json) {
    auto in = readStdinObject();
    if (!in) return Fail(in.error());
    board = std::move(*in);
  }
  // Tests whether the flag was given, not its value, since empty and zero have meanings of their
  // own: --assignee "" unassigns and --after 0 places first. A flag that was given replaces the
  // same field from standard input; one that was not leaves it alone.
  auto setInt = [&](const char* flag, const char* key, int64_t v) {
    if (fs.Given(flag)) board[key] = v;
  };
  auto setString = [&](const char* flag, const char* key, const std::string& v) {
    if (fs.Given(flag)) board[key] = v;
  };
  auto setBool = [&](const char* flag, const char* key, bool v) {
    if (fs.Given(flag)) board[key] = v;
  };
  setInt("id", "id", id);
  setInt("version", "version", version);
  setString("title", "title", title);
  setString("body", "body", body);
  setString("comment", "comment", comment);
  setString("lane", "lane", lane);
  setString("assignee", "assignee", assignee);
  setInt("after", "afterId", after);
  setBool("confirm", "confirm", confirm);
  setBool("agent", "agent", agent);
  setString("request-id", "requestId", requestId);
  // Set after the input is merged, so an op field in the JSON cannot replace the command that was
  // checked above.
  board["op"] = op;
  // Commands that change the board carry an idempotency key. One from the flag or the JSON is
  // kept, which lets a caller repeat a request under the same key; otherwise each run makes a new
  // one.
  if (op != "list" && op != "get" && !board.contains("requestId")) board["requestId"] = platform::RandomHex(16);

  auto logical = boardRepository(ctx, repo);
  if (!logical) return Fail(logical.error());
  auto identity = Load();
  if (!identity) return Fail(identity.error());
  Client client{identity->Endpoint, identity->Key};
  Json answer;
  if (auto st = client.Call(ctx, {{"action", "board"}, {"repo", *logical}, {"board", board}}, &answer); !st) return st;
  print(platform::WriteJSON(answer) + "\n");
  return {};
}

}  // namespace skarnolith::gitremote
