// The command-line front end: option parsing, dispatch, the usage texts, the one-shot console sink and the
// console routines shared by login and resume.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "model/config.h"
#include "session/snapshot.h"
#include "model/types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "provider/aws_request.h"

namespace skarnolith::cli {

using platform::Context;
using platform::Result;
using platform::Status;

inline constexpr const char* kVersionText = "skarnolith 0.1.6";
// The base URL that --local selects.
inline constexpr const char* kLocalBaseURL = "http://127.0.0.1:8080/v1";

struct Options {
  bool Debug = false;
  bool Local = false;
  bool NoAltScreen = false;
  bool AltScreen = false;
  bool TrustWorkspaceTools = false;  // run: the workspace's Python tools without a stored answer
  std::string BaseURL;
  std::string Profile;
  std::string Command;
  std::string HelpTopic;
  std::vector<std::string> Args;
};

// Runs the program on the process arguments (without the program name); returns the exit status.
int Main(const std::vector<std::string>& args);
Status Run(const Context& ctx, const std::vector<std::string>& args);
Result<Options> Parse(const std::vector<std::string>& args);
bool IsCommand(const std::string& word);
// The configuration of the options' profile; with an AWS profile configured, the Bedrock credentials are prepared
// into credentials at once, so that a role that cannot be assumed stops the program before anything starts.
Result<model::Config> LoadConfig(const Context& ctx, const Options& opts,
                                 const std::shared_ptr<provider::BedrockCredentials>& credentials);
void CommandUsage(std::FILE* out, const std::string& topic);
std::string UsageText(const std::string& topic);
bool EnvDebug();

// Writes the label, reads one line through the shared standard-input reader, returns it trimmed.
std::string Prompt(const std::string& label);
// Reads one line (with its line feed, if any) through the shared reader; empty at end of input.
std::string ReadLine();
bool IsTerminal(int fd);
std::string ShortText(const std::string& text, size_t limit);

// The sink of the one-shot run: answer text on standard output, progress on standard error.
class StdoutSink : public model::Sink {
 public:
  explicit StdoutSink(bool debug, std::FILE* out = stdout, std::FILE* err = stderr)
      : debug_(debug), out_(out), err_(err) {}
  void AssistantDelta(const std::string& text) override;
  void ReasoningDelta(const std::string& text) override;
  void AssistantDone() override;
  void AssistantMessage(const std::string& text) override;
  void ToolCallStarted(const model::ToolCall& call) override;
  void ToolResult(const model::ToolCall& call, const std::string& result) override;
  void Info(const std::string& text) override;
  void Debug(const std::string& text) override;
  void UsageReported(const model::Usage& usage) override;

 private:
  bool debug_;
  std::FILE* out_;
  std::FILE* err_;
};

// The commands whose work lives in other packages. Each returns its error unchanged to Main.
struct Dispatch {
  bool Debug = false;
  std::string BaseURL;  // effective: loopback with --local
  bool AltScreen = false;
};
Status RunBoard(const Context& ctx, const std::vector<std::string>& args);
Status RunGit(const Context& ctx, const std::vector<std::string>& args);
Status RunInteractive(const Context& ctx, const Options& opts, const Dispatch& d);
Status RunOneShot(const Context& ctx, const Options& opts, const Dispatch& d, const std::string& prompt);
// A one-shot run ended by Ctrl-C or SIGTERM: the error's message is the whole line to show, and the program ends
// with 130 or 143.
inline constexpr platform::ErrorId kEndedBySigint{"interrupted"};
inline constexpr platform::ErrorId kEndedBySigterm{"terminated"};
Status RunLogin(const Context& ctx, const Options& opts, const Dispatch& d);
Status RunResume(const Context& ctx, const Options& opts, const Dispatch& d);
// The chat over a configuration: a fresh conversation, or the given snapshot restored. credentials: those already
// prepared for the configuration, or null.
Status StartChat(const Context& ctx, model::Config& cfg, const Dispatch& d, const session::SessionSnapshot* snapshot,
                 std::shared_ptr<provider::BedrockCredentials> credentials);
Status InternalAWSRequest(const Context& ctx);

}  // namespace skarnolith::cli
