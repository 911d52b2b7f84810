// `login`: a new configuration from options or answers, proven against Bedrock (filing the model-access use-case
// form through the AWS command-line interface when Bedrock asks for it), saved, then the chat.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "model/config.h"
#include "provider/aws_request.h"

namespace skarnolith::cli {

struct LoginOptions {
  std::string APIKey, BaseURL, Profile, AccessKeyID, SecretAccessKey, SessionToken, Region, BedrockModel;
};

// How login talks to the user and what it does after saving; the defaults are the console and the chat.
struct LoginIO {
  // Asks one question; secret answers are not echoed on a terminal.
  std::function<std::string(const std::string& label, bool secret)> Ask;
  std::FILE* Out = stdout;
  // The pause between filing the use-case form and the second verification.
  std::chrono::milliseconds Settle{3000};
  // The chat over the saved configuration, with the Bedrock credentials the verification prepared.
  std::function<Status(model::Config&, std::shared_ptr<provider::BedrockCredentials>)> StartChat;
};

inline constexpr const char* kPublicAPIBaseURL = "https://api.openai.com/v1";

// The login options after `login`; the defaults of profile and base URL come from the global options.
Result<LoginOptions> ParseLoginOptions(const std::vector<std::string>& args, const std::string& profile,
                                       const std::string& baseURL, std::FILE* errors = stderr);
// Login from parsed options on: questions, verification, the use-case form, save, then io.startChat.
Status Login(const Context& ctx, LoginOptions o, const LoginIO& io);

bool LooksLikeUseCaseError(std::string_view text);
// Files the use-case form with exactly the credentials Bedrock is called with.
Status SubmitAnthropicUseCase(const Context& ctx, const provider::Bedrock& bedrock);
// The trimmed text, or none when it is blank.
std::optional<std::string> Nonempty(std::string_view text);

// Reads one answer from the console without echoing it when standard input is a terminal; echo comes back on
// every way out.
std::string PromptSecret(const std::string& label);

// Remembers the process's own argument memory, so a secret given on the command line can be wiped from it once
// parsed (other users of the machine can read a process's arguments).
void SetProcessArguments(int argc, char** argv);
void ScrubProcessArgument(std::string_view secret);

}  // namespace skarnolith::cli
