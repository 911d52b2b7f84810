// Start and end of the chat, the sink that turns a turn's callbacks into loop messages, and the approver.
#include "ui/run.h"

#include <cstdio>

#include "ui/model.h"

namespace skarnolith::ui {

using platform::Fail;
using platform::Status;

namespace {

// How long the end of the program waits for a cancelled turn to hand the history back before saving.
constexpr auto kTurnHandBack = std::chrono::seconds(5);

}  // namespace

void programSink::send(term::Msg msg) {
  if (send_) send_(std::move(msg));
}

void programSink::AssistantDelta(const std::string& text) { send(deltaMsg{text}); }
void programSink::ReasoningDelta(const std::string& text) { send(reasoningMsg{text}); }
void programSink::AssistantDone() { send(doneMsg{}); }
void programSink::AssistantMessage(const std::string& text) { send(assistantMsg{text}); }
void programSink::ToolCallStarted(const model::ToolCall& call) { send(toolCallMsg{call}); }
void programSink::ToolResult(const model::ToolCall& call, const std::string& result) {
  send(toolResultMsg{call, toolResultSummary(result)});
}
void programSink::Info(const std::string& text) { send(infoMsg{text}); }
void programSink::Debug(const std::string& text) { send(debugMsg{text}); }
void programSink::UsageReported(const model::Usage& usage) { send(usageMsg{usage}); }

tools::Approver makeApprover(Sender send) {
  return [send](const platform::Context& ctx,
                const tools::ApprovalRequest& req) -> platform::Result<tools::ApprovalDecision> {
    auto reply = std::make_shared<decisionChannel>();
    send(approvalMsg{req, reply});
    if (auto decision = reply->Receive(ctx)) return *decision;
    // The turn ended while the user was asked: refuse this once; the modal's later answer goes unread.
    return Fail(ctx.Err().value_or(platform::Error("context canceled", &platform::kCanceled)));
  };
}

Status Run(app::App& app, const session::SessionSnapshot* snapshot, bool altScreen) {
  Model model(app, snapshot);
  model.setAltScreen(altScreen);
  Status ran;
  Status saved;
  {
    term::ProgramOptions options;
    options.altScreen = altScreen;
    term::Program program(model, options);
    Sender send = [&program](term::Msg msg) { program.Send(std::move(msg)); };
    model.setProgram(send);
    app.Approver = makeApprover(send);
    ran = program.Run();
    // Also when the program failed: a turn still running is cancelled and its history saved.
    saved = model.finish(kTurnHandBack);
  }  // the program waits here for the commands still running
  app.Approver = nullptr;
  if (!ran) return ran;
  if (!saved) return Fail(saved.error().Wrap("could not save session"));
  std::printf("Session saved. Resume with: skarnolith resume %s\n", app.SessionID.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace skarnolith::ui
