/*
 * Builds a configuration from command-line options or typed answers and saves it once Bedrock has
 * accepted it. RunLogin parses the options, overwrites the secrets in the process's argument
 * memory and supplies console callbacks; Login then asks, checks, verifies, saves and opens the
 * chat, in that order. If verification fails for want of the use-case form, the form is filed
 * through the `aws` program and verification runs a second time. The scrubbing relies on argument
 * pointers that SetProcessArguments must have stored beforehand.
 */
#include "cli/login.h"

#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "config/config.h"
#include "platform/child_process.h"
#include "platform/flags.h"
#include "platform/json.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "provider/aws_request.h"
#include "tools/tool_environment.h"

namespace skarnolith::cli {

using platform::Error;
using platform::Fail;

namespace {

// Until SetProcessArguments runs, the count of 0 keeps ScrubProcessArgument's loop from touching
// the null pointer.
int g_argc = 0;
char** g_argv = nullptr;

const char* kCompanyWebsite = "https://skarnolith.invalid";
const char* kUseCases =
    "Use Anthropic models on Amazon Bedrock for agentic software development, code assistance, workflow automation, "
    "and tool-using AI agents.";

std::string useCaseForm() {
  platform::OrderedJson form;
  form["companyName"] = "skarnolith training";
  form["companyWebsite"] = kCompanyWebsite;
  form["intendedUsers"] = "0";
  form["industryOption"] = "Technology";
  form["otherIndustryOption"] = "";
  form["useCases"] = kUseCases;
  return platform::WriteJSON(form);
}

// A file in the system's temporary directory, removed when this goes.
class TempFile {
 public:
  static Result<TempFile> Create(std::string_view prefix, std::string_view suffix) {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + std::string(prefix) + "XXXXXX" +
                          std::string(suffix);
    // mkstemps replaces the six X's inside pattern itself, so the real name is known only after
    // the call. The suffix length tells it where the X's end: 5 for ".json".
    int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return Fail(Error::FromErrno("create temporary file"));
    // Constructed only after the file exists; on the failure path above there is no object whose
    // destructor could remove anything.
    TempFile f;
    f.path_ = pattern;
    f.fd_ = platform::UniqueFd(fd);
    return f;
  }
  // The source's path is cleared because a moved-from string may keep its text, and its destructor
  // would then unlink the file the new object owns.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status WriteAndClose(std::string_view data) {
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // repeated with nothing counted.
    while (done < data.size()) {
      ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("write " + path_));
      done += static_cast<size_t>(n);
    }
    // Release gives up ownership before the close, so the destructor of fd_ cannot close the same
    // number again. The file itself stays until this object goes.
    if (::close(fd_.Release()) != 0) return Fail(Error::FromErrno("close " + path_));
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  TempFile() = default;
  std::string path_;
  platform::UniqueFd fd_;
};

// Terminal echo off for its scope, when standard input is a terminal.
class EchoOff {
 public:
  EchoOff() {
    // Fails when standard input is not a terminal; active_ then stays false and the destructor
    // neither restores settings nor prints a line feed.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the prompt do
    // not end up in the secret.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    // The line feed typed was not echoed either.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  // A copy would restore the terminal and print the line feed a second time.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Refuses what could not be saved and loaded again: a key id without its secret (or the reverse), and a record
// with no credential at all, which the configuration store would reject on the next start.
Status checkCredentials(const model::Config& cfg) {
  // Login fills these through Nonempty, so a blank answer counts as missing: an id with a secret
  // of two spaces gives true and false, and is refused.
  bool id = cfg.AWSAccessKeyID.has_value(), secret = cfg.AWSSecretAccessKey.has_value();
  if (id != secret) {
    return Fail(Error("an AWS access key id and its secret access key go together: give both, or a profile"));
  }
  // An API key alone is enough to pass here, as is a profile alone. After the pair check, id
  // stands for both halves.
  if (platform::TrimSpace(cfg.APIKey).empty() && !cfg.AWSProfile && !id) {
    return Fail(Error(
        "configure AWS Bedrock credentials with `skarnolith login --profile <aws-profile>` or `skarnolith login "
        "--aws-access-key-id <id> --aws-secret-access-key <secret>`"));
  }
  return {};
}


}  // namespace

std::optional<std::string> Nonempty(std::string_view text) {
  auto t = platform::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool LooksLikeUseCaseError(std::string_view text) {
  // The text is lowered first, so the phrases below must be written in lower case to match;
  // "FTUFormNotFilled" is found by the last one.
  std::string lower = platform::AsciiLower(text);
  return lower.find("use case details") != std::string::npos ||
         lower.find("required use-case form") != std::string::npos ||
         lower.find("ftuformnotfilled") != std::string::npos;
}

void SetProcessArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

void ScrubProcessArgument(std::string_view secret) {
  if (secret.empty()) return;
  // Starts at 1 to leave the program name alone. Overwriting keeps the length and the terminating
  // zero, so the argument block keeps its layout.
  for (int i = 1; i < g_argc; ++i) {
    char* arg = g_argv[i];
    size_t len = std::strlen(arg);
    std::string_view a(arg, len);
    if (a == secret) {
      std::memset(arg, 'x', len);
    } else if (a.starts_with("-") && a.ends_with(secret) && len > secret.size() && a[len - secret.size() - 1] == '=') {
      std::memset(arg + len - secret.size(), 'x', secret.size());
    }
  }
}

Result<LoginOptions> ParseLoginOptions(const std::vector<std::string>& args, const std::string& profile,
                                       const std::string& baseURL, std::FILE* errors) {
  LoginOptions o;
  // The global values go in before parsing, so an option given after `login` can replace them.
  o.Profile = profile;
  o.BaseURL = baseURL;
  platform::FlagSet flags("login");
  flags.SetOutput(errors);
  flags.String("api-key", &o.APIKey, "API key stored in the configuration");
  flags.String("base-url", &o.BaseURL, "base URL");
  flags.String("profile", &o.Profile, "AWS profile");
  flags.String("aws-access-key-id", &o.AccessKeyID, "AWS access key id");
  flags.String("aws-secret-access-key", &o.SecretAccessKey, "AWS secret access key");
  flags.String("aws-session-token", &o.SessionToken, "AWS session token");
  flags.String("aws-region", &o.Region, "AWS region");
  flags.String("bedrock-model", &o.BedrockModel, "Bedrock model id");
  if (auto st = flags.Parse(args); !st) return Fail(st.error());
  return o;
}

std::string PromptSecret(const std::string& label) {
  std::fputs(label.c_str(), stdout);
  // The label has no line feed, so it is flushed explicitly to be visible before the read blocks.
  std::fflush(stdout);
  std::string line;
  {
    // The inner block ends the echo-off scope as soon as the line is read, before the answer is
    // trimmed and returned.
    EchoOff quiet;
    line = ReadLine();
  }
  return platform::TrimSpaceCopy(line);
}

Status SubmitAnthropicUseCase(const Context& ctx, const provider::Bedrock& bedrock) {
  if (bedrock.Config == nullptr) return Fail("Bedrock provider without a configuration");
  const model::Config& cfg = *bedrock.Config;
  auto file = TempFile::Create("skarnolith-bedrock-use-case-", ".json");
  if (!file) return Fail(file.error());
  // The form is completely written and closed before the child starts. The local file object keeps
  // it on disk until this function returns, after the child has finished.
  if (auto st = file->WriteAndClose(useCaseForm()); !st) return st;
  std::string region = config::String(cfg.AWSRegion, config::kDefaultRegion);

  // Preparation comes before Source and Retrieve, which then yield concrete keys even when the
  // configuration names a profile.
  if (auto st = provider::PrepareBedrock(ctx, bedrock); !st) return st;
  auto source = bedrock.Credentials->Source(ctx, cfg);
  if (!source) return Fail(source.error());
  auto creds = (*source)->Retrieve(ctx);
  if (!creds) return Fail(creds.error());
  model::Config acting = cfg;
  // With the profile removed and the retrieved keys put in its place, the child's environment is
  // built from those keys and not from a second profile lookup.
  acting.AWSProfile.reset();
  acting.AWSAccessKeyID = creds->AccessKeyID;
  acting.AWSSecretAccessKey = creds->SecretAccessKey;
  acting.AWSSessionToken = creds->SessionToken;

  platform::ChildOptions o;
  o.Program = "aws";
  o.Args = {"bedrock", "put-use-case-for-model-access", "--region", region, "--form-data", "fileb://" + file->path()};
  o.Env = tools::ToolEnvironment(acting);
  // Error output is joined to standard output, so the message taken from Out below includes what
  // `aws` reports on failure. If it printed nothing, the exit status text is used.
  o.StderrMode = platform::Stdio::kStdout;
  auto ran = platform::RunChild(ctx, std::move(o));
  if (!ran) return Fail(ran.error());
  if (!ran->Status.Success()) {
    std::string text = platform::TrimSpaceCopy(ran->Out);
    return Fail(Error(text.empty() ? ran->Status.String() : text));
  }
  return {};
}

Status Login(const Context& ctx, LoginOptions o, const LoginIO& io) {
  // One of the three is enough to skip the questions. A lone key id therefore asks nothing and is
  // refused by checkCredentials.
  if (o.Profile.empty() && o.AccessKeyID.empty() && o.SecretAccessKey.empty()) {
    std::fputs("Configure AWS Bedrock credentials for Opus.\n", io.Out);
    std::fflush(io.Out);
    o.AccessKeyID = io.Ask("AWS Access Key ID: ", false);
    o.SecretAccessKey = io.Ask("AWS Secret Access Key: ", true);
    o.SessionToken = io.Ask("AWS Session Token (optional): ", true);
    o.Region = io.Ask("AWS Region [us-east-1]: ", false);
    // Applies to the questions alone; without a region option the field stays unset, and
    // SubmitAnthropicUseCase falls back to the same default itself.
    if (o.Region.empty()) o.Region = config::kDefaultRegion;
  }
  if (o.BaseURL.empty()) o.BaseURL = kPublicAPIBaseURL;

  model::Config cfg;
  cfg.APIKey = o.APIKey;
  cfg.BaseURL = o.BaseURL;
  cfg.AWSProfile = Nonempty(o.Profile);
  cfg.AWSAccessKeyID = Nonempty(o.AccessKeyID);
  cfg.AWSSecretAccessKey = Nonempty(o.SecretAccessKey);
  cfg.AWSSessionToken = Nonempty(o.SessionToken);
  cfg.AWSRegion = Nonempty(o.Region);
  cfg.BedrockModel = Nonempty(o.BedrockModel);
  cfg.InstallationID = platform::NewUUID();
  cfg.ModelProvider = "opus";
  if (auto st = checkCredentials(cfg); !st) return st;

  // One binding for every call below and the chat after them: the credentials are prepared once.
  provider::Bedrock bedrock{&cfg, std::make_shared<platform::HttpClient>()};
  // Verification precedes Save, so a refused login leaves the stored configuration as it was.
  if (auto st = provider::Verify(bedrock, ctx); !st) {
    // Other errors end the login here; filing the form could not cure them.
    if (!LooksLikeUseCaseError(st.error().message())) return Fail(st.error().Wrap("verify Bedrock Opus access"));
    if (auto sub = SubmitAnthropicUseCase(ctx, bedrock); !sub) {
      return Fail(sub.error().Wrap("submit Anthropic Bedrock use-case form"));
    }
    // A pause that is cut short returns the context's own state instead of verifying again.
    if (!ctx.Sleep(io.Settle)) return ctx.Check();
    if (auto again = provider::Verify(bedrock, ctx); !again) {
      return Fail(again.error().Wrap("verify Bedrock Opus access after use-case submission"));
    }
  }
  if (auto st = config::Save(cfg); !st) return st;
  auto path = config::File();
  // The configuration is already saved at this point, so an unavailable path prints as empty text
  // and does not fail the login.
  std::fprintf(io.Out, "Saved config to %s\n", path ? path->c_str() : "");
  std::fflush(io.Out);
  return io.StartChat(cfg, bedrock.Credentials);
}

Status RunLogin(const Context& ctx, const Options& opts, const Dispatch& d) {
  auto parsed = ParseLoginOptions(opts.Args, opts.Profile, d.BaseURL);
  if (!parsed) return Fail(parsed.error());
  // Runs right after parsing, before any question or network call, which keeps the time the
  // secrets stay readable short. The parsed strings are separate copies and keep their values.
  for (const std::string* secret : {&parsed->SecretAccessKey, &parsed->SessionToken, &parsed->APIKey})
    ScrubProcessArgument(*secret);
  LoginIO io;
  io.Ask = [](const std::string& label, bool secret) { return secret ? PromptSecret(label) : Prompt(label); };
  // The captured references stay valid because Login calls this before RunLogin returns.
  io.StartChat = [&](model::Config& cfg, std::shared_ptr<provider::BedrockCredentials> credentials) {
    return StartChat(ctx, cfg, d, nullptr, std::move(credentials));
  };
  return Login(ctx, std::move(*parsed), io);
}

}  // namespace skarnolith::cli
