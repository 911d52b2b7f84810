// Minimal stand-ins for the Model members that the slash commands, goal commands, permission prompt and approval
// modal define in their own files. Each is removed from here when its real definition lands.
#include "ui/model.h"

namespace skarnolith::ui {

struct SlashCommand {
  std::string name;
};

std::string slashCommandName(const SlashCommand& command) { return command.name; }
bool isSlashCommand(std::string_view) { return false; }

term::Cmd Model::slash(const std::string&) { return nullptr; }
std::vector<const SlashCommand*> Model::slashMatches() const { return {}; }
std::vector<std::string> Model::renderSlashPalette(int, int) const { return {}; }
term::Cmd Model::continueGoal() { return nullptr; }
term::Cmd Model::startGoal(const std::string&) { return nullptr; }
void Model::pauseGoal() {}
term::Cmd Model::applyPermissionPrompt() {
  permissionPrompt = -1;
  return nullptr;
}

// Until the approval modal lands: "y" allows once, "n" or Esc denies once.
term::Cmd Model::handleApprovalKey(const term::KeyMsg& key) {
  if (key.key != "y" && key.key != "n" && key.key != "esc") return nullptr;
  approval->response->TrySend(key.key == "y" ? tools::ApprovalDecision::AllowOnce : tools::ApprovalDecision::DenyOnce);
  approval.reset();
  return nullptr;
}

std::vector<std::string> Model::modalLines(int width, int) const {
  if (planPrompt >= 0) return planPromptLines(width);
  return {};
}

}  // namespace skarnolith::ui
