#include "app/app.h"

#include "platform/random.h"
#include "platform/strings.h"
#include "session/session.h"

namespace skarnolith::app {

App::App(model::Config& config, bool debug)
    : Config(config), SessionID(platform::NewUUID()), Processes(std::make_unique<process::Manager>()), Debug(debug) {}

namespace {

goal::PersistFunc persistUnder(const App* app) {
  // The goal file follows the application's current session id.
  return [app](const std::optional<goal::State>& state) { return session::WriteGoal(app->SessionID, state); };
}

}  // namespace

std::unique_ptr<App> App::New(model::Config& config, bool debug) {
  std::unique_ptr<App> a(new App(config, debug));
  a->Goals = std::make_unique<goal::Manager>(persistUnder(a.get()));
  return a;
}

std::unique_ptr<App> App::Restore(model::Config& config, bool debug, const session::SessionSnapshot& snapshot) {
  std::unique_ptr<App> a(new App(config, debug));
  a->SessionID = snapshot.SessionID;
  a->Goals = std::make_unique<goal::Manager>(persistUnder(a.get()), snapshot.Goal);
  a->mode_ = snapshot.CollaborationMode;
  a->contextBudget_ = snapshot.ContextBudget;
  Json history = Json::array();
  for (const std::string& raw : snapshot.BedrockMessages) {
    if (auto m = platform::ParseJSON(raw)) history.push_back(std::move(*m));
  }
  a->messages_ = std::make_shared<Json>(std::move(history));
  return a;
}

void App::SetMode(const model::CollaborationMode& mode) {
  std::unique_lock lock(mu);
  mode_ = mode;
}

model::CollaborationMode App::CurrentMode() const {
  std::shared_lock lock(mu);
  return mode_;
}

model::ContextBudget App::ContextBudget() const {
  std::shared_lock lock(mu);
  return contextBudget_;
}

std::shared_ptr<const Json> App::history() const {
  std::shared_lock lock(mu);
  return messages_;
}

std::vector<std::string> App::RawMessages() const {
  auto messages = history();
  std::vector<std::string> out;
  out.reserve(messages->size());
  for (const Json& m : *messages) out.push_back(platform::WriteJSON(m));
  return out;
}

Json App::MessagesCopy() const { return *history(); }

}  // namespace skarnolith::app
