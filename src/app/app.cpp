/*
 * Keeps a session's state between turns and supplies the model calls that turns use. The history
 * is held twice: working_ is the plain message list, messages_ the published version that readers
 * copy. Readers take mu_ shared and writers take it exclusively, while turn_mu_ keeps turns and
 * compactions apart. New and Restore both build the object, give it its goal manager and start MCP
 * last, when the rest of the state is in place.
 */
#include "app/app.h"

#include "app/instructions.h"
#include "security/paths.h"

#include "platform/files.h"
#include "platform/http.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "provider/converse.h"
#include "session/session.h"

namespace skarnolith::app {

App::App(model::Config& config, AppOptions options)
    : Config(config),
      SessionID(platform::NewUUID()),
      Processes(std::make_unique<process::Manager>()),
      Debug(options.Debug),
      bedrock_{&config, std::make_shared<platform::HttpClient>(),
               options.Credentials ? std::move(options.Credentials) : std::make_shared<provider::BedrockCredentials>()},
      stream_call_(std::move(options.StreamCall)),
      converse_call_(std::move(options.ConverseCall)) {
  // A call given in the options is used as it is, and the project instructions are then not passed
  // to it here.
  if (!stream_call_) {
    // The application outlives every turn it runs, so the call may read its instructions when it is made.
    stream_call_ = [this, b = bedrock_](const Context& c, const Json& messages, const model::CollaborationMode& mode,
                                       const Json& specs, const provider::DeltaCallback& onText,
                                       const provider::DeltaCallback& onReasoning) {
      // Instructions are read at each call and not captured, so a reload takes effect with the
      // next request.
      return provider::ConverseStream(b, c, messages, mode, specs, onText, onReasoning, instructions());
    };
  }
  if (!converse_call_) {
    // Takes a finished request body and adds no instructions to it.
    converse_call_ = [b = bedrock_](const Context& c, const Json& body) { return provider::Request(b, c, body, "converse"); };
  }
}

// The default calls hold copies of bedrock_ that share this credentials object, so the reset
// reaches them too.
void App::ResetCredentials() { bedrock_.Credentials->Reset(); }

// If the directory cannot be resolved, the list is empty and the instructions loaded earlier stay
// in force.
std::vector<std::string> App::LoadInstructions() {
  auto cwd = platform::CurrentDir();
  if (!cwd) return {};
  auto root = security::CanonicalMissing(*cwd);
  if (!root) return {};
  return loadInstructions(*root);
}

std::vector<std::string> App::loadInstructions(const std::string& workspaceRoot) {
  // The files are read before the lock is taken, so readers of the state do not wait for the disk.
  ProjectInstructions loaded = LoadProjectInstructions(workspaceRoot, PersonalInstructionsFile());
  std::unique_lock lock(mu_);
  instructions_ = std::move(loaded.Text);
  // A member of a local is not moved by a plain return, hence the explicit move.
  return std::move(loaded.Files);
}

std::string App::instructions() const {
  std::shared_lock lock(mu_);
  return instructions_;
}

namespace {

// Holds a plain pointer, which stays good because the App lives on the heap and owns the manager
// that calls this.
goal::PersistFunc persistUnder(const App* app) {
  // The goal file follows the application's current session id.
  return [app](const std::optional<goal::State>& state) { return session::WriteGoal(app->SessionID, state); };
}

}  // namespace

std::unique_ptr<App> App::New(model::Config& config, AppOptions options) {
  std::unique_ptr<App> a(new App(config, std::move(options)));
  a->Goals = std::make_unique<goal::Manager>(persistUnder(a.get()));
  a->startMcp();
  return a;
}

std::unique_ptr<App> App::Restore(model::Config& config, const session::SessionSnapshot& snapshot,
                                  AppOptions options) {
  std::unique_ptr<App> a(new App(config, std::move(options)));
  // Set before the goal manager exists, so that no goal is written under the id the constructor
  // generated.
  a->SessionID = snapshot.SessionID;
  a->Goals = std::make_unique<goal::Manager>(persistUnder(a.get()), snapshot.Goal);
  a->mode_ = snapshot.CollaborationMode;
  a->context_budget_ = snapshot.ContextBudget;
  Json history = Json::array();
  for (const std::string& raw : snapshot.BedrockMessages) {
    // An entry that does not parse is left out; the others keep their order.
    if (auto m = platform::ParseJSON(raw)) history.push_back(std::move(*m));
  }
  // The published version must be built before the list is moved into working_.
  a->messages_ = History(history);
  a->working_ = std::move(history);
  a->startMcp();
  return a;
}

void App::SetMode(const model::CollaborationMode& mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
}

model::CollaborationMode App::CurrentMode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

model::ContextBudget App::ContextBudget() const {
  std::shared_lock lock(mu_);
  return context_budget_;
}

History App::history() const {
  std::shared_lock lock(mu_);
  return messages_;
}

// Appends to the published version when the turn left it intact. With 10 published, 10 kept and 13
// messages, only the last 3 are added. After a compaction kept is 0, so a published history that
// is not empty is rebuilt in full.
void App::storeHistory(Json messages, size_t kept, const model::ContextBudget& budget) {
  // Only a turn or a compaction replaces the published version, and they hold turn_mu_ as the caller does, so
  // messages_ can be read here without mu_.
  size_t published = messages_.Size();
  History next;
  // The size test keeps the start of the added range inside the list.
  if (kept >= published && messages.is_array() && messages.size() >= published) {
    Json added = Json::array();
    auto& all = messages.get_ref<Json::array_t&>();
    added.get_ref<Json::array_t&>().assign(all.begin() + static_cast<ptrdiff_t>(published), all.end());
    next = messages_.Append(std::move(added));
  } else {
    next = History(messages);
  }
  // Comes after next is built, since the move empties messages. The lock follows later still, so
  // readers wait only for the two assignments.
  working_ = std::move(messages);
  std::unique_lock lock(mu_);
  messages_ = std::move(next);
  context_budget_ = budget;
}

std::vector<std::string> App::RawMessages() const {
  // Works on a copy, so the messages are written out without holding mu_.
  History messages = history();
  std::vector<std::string> out;
  out.reserve(messages.Size());
  messages.ForEach([&](const Json& m) { out.push_back(platform::WriteJSON(m)); });
  return out;
}

Json App::MessagesCopy() const { return history().ToJson(); }

}  // namespace skarnolith::app
