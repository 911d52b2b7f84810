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

void ProgramSink::Send(term::Msg msg) {
  if (send_) send_(std::move(msg));
}

void ProgramSink::AssistantDelta(const std::string& text) { Send(DeltaMsg{text}); }
void ProgramSink::ReasoningDelta(const std::string& text) { Send(ReasoningMsg{text}); }
void ProgramSink::AssistantDone() { Send(DoneMsg{}); }
void ProgramSink::AssistantMessage(const std::string& text) { Send(AssistantMsg{text}); }
void ProgramSink::ToolCallStarted(const model::ToolCall& call) { Send(ToolCallMsg{call}); }
void ProgramSink::ToolResult(const model::ToolCall& call, const std::string& result) {
  Send(ToolResultMsg{call, ToolResultSummary(result)});
}
void ProgramSink::Info(const std::string& text) { Send(InfoMsg{text}); }
void ProgramSink::Debug(const std::string& text) { Send(DebugMsg{text}); }
void ProgramSink::UsageReported(const model::Usage& usage) { Send(UsageMsg{usage}); }

tools::Approver MakeApprover(Sender send) {
  return [send](const platform::Context& ctx,
                const tools::ApprovalRequest& req) -> platform::Result<tools::ApprovalDecision> {
    auto reply = std::make_shared<DecisionChannel>();
    send(ApprovalMsg{req, reply});
    if (auto decision = reply->Receive(ctx)) return *decision;
    // The turn ended while the user was asked: refuse this once; the modal's later answer goes unread.
    return Fail(ctx.Err().value_or(platform::Error("context canceled", &platform::kCanceled)));
  };
}

Status Run(app::App& app, const session::SessionSnapshot* snapshot, bool altScreen) {
  Model model(app, snapshot);
  model.SetAltScreen(altScreen);
  Status ran;
  Status saved;
  {
    term::ProgramOptions options;
    options.AltScreen = altScreen;
    term::Program program(model, options);
    Sender send = [&program](term::Msg msg) { program.Send(std::move(msg)); };
    model.SetProgram(send);
    app.Approver = MakeApprover(send);
    ran = program.Run();
    // Also when the program failed: a turn still running is cancelled and its history saved.
    saved = model.Finish(kTurnHandBack);
  }  // the program waits here for the commands still running
  app.Approver = nullptr;
  if (!ran) return ran;
  if (!saved) return Fail(saved.error().Wrap("could not save session"));
  std::printf("Session saved. Resume with: skarnolith resume %s\n", app.SessionID.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace skarnolith::ui
