// aws_cli: any AWS command-line interface call, screened for credential material and for local files outside the
// workspace, put to the automatic reviewer, run with a time limit and bounded output.
#include <csignal>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "process/spawn.h"
#include "tools/command_confinement.h"
#include "tools/tool_environment.h"
#include "security/paths.h"
#include "tools/args.h"
#include "tools/aws_tools.h"
#include "tools/executor.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

constexpr platform::ErrorId kTimedOut{"aws cli timed out"};
constexpr std::string_view kTruncated = "\n... output truncated ...\n";

// The command-line interface's global options; it takes them anywhere, also between service and operation, and
// takes any unambiguous prefix of one.
struct GlobalOption {
  std::string_view name;
  bool value;
};
constexpr GlobalOption kGlobalOptions[] = {
    {"debug", false},          {"endpoint-url", true},       {"no-verify-ssl", false},
    {"no-paginate", false},    {"output", true},             {"query", true},
    {"profile", true},         {"region", true},             {"version", false},
    {"color", true},           {"no-sign-request", false},   {"ca-bundle", true},
    {"cli-read-timeout", true}, {"cli-connect-timeout", true}, {"cli-binary-format", true},
    {"no-cli-pager", false},   {"cli-auto-prompt", false},   {"no-cli-auto-prompt", false},
};

// Options whose value is a local file (or, for some, a document that may name one with file://).
constexpr std::string_view kPathOptions[] = {
    "body", "tags", "payload", "zip-file", "parameters", "key-material", "template-body", "template-file",
    "cli-input-json", "cli-input-yaml", "policy-document", "output-template-file", "role-policy-document",
    "generate-cli-skeleton", "assume-role-policy-document"};
// Of those, the options whose plain value is opened as a path, with "~" and variables expanded.
constexpr std::string_view kPlainPathOptions[] = {"body", "template-file", "output-template-file"};

// Options of the S3 transfer commands that take a value, so that the value is not taken for a local path.
constexpr std::string_view kTransferValueOptions[] = {
    "exclude", "include", "acl", "grants", "sse", "sse-c", "sse-c-key", "sse-kms-key-id", "sse-c-copy-source",
    "sse-c-copy-source-key", "storage-class", "website-redirect", "content-type", "cache-control",
    "content-disposition", "content-encoding", "content-language", "expires", "metadata", "metadata-directive",
    "expected-size", "page-size", "request-payer", "checksum-algorithm", "checksum-mode", "source-region",
    "copy-props"};

template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// "--name=value" or "--name": the name; empty for anything else.
std::string_view optionName(std::string_view arg) {
  if (!arg.starts_with("--") || arg.size() == 2) return {};
  arg.remove_prefix(2);
  return arg.substr(0, arg.find('='));
}

bool hasInlineValue(std::string_view arg) { return arg.find('=') != std::string_view::npos; }

// The global option a name stands for: an exact name, else the only one it begins.
const GlobalOption* Global(std::string_view name) {
  if (name.empty()) return nullptr;
  const GlobalOption* found = nullptr;
  for (const auto& g : kGlobalOptions) {
    if (g.name == name) return &g;
    if (g.name.starts_with(name)) {
      if (found != nullptr) return nullptr;
      found = &g;
    }
  }
  return found;
}

bool pathOption(std::string_view name) { return In(kPathOptions, name); }
bool plainPathOption(std::string_view name) { return In(kPlainPathOptions, name); }

// Whether the element after this option is the option's value.
bool takesValue(std::string_view arg, bool transfer) {
  std::string_view name = optionName(arg);
  if (name.empty() || hasInlineValue(arg)) return false;
  if (const GlobalOption* g = Global(name)) return g->value;
  return transfer && In(kTransferValueOptions, name);
}

// The position of the operation: the first element after the service that is neither a global option nor the
// value of one; the list's size when there is none.
size_t operationIndex(const std::vector<std::string>& args) {
  size_t i = 1;
  while (i < args.size()) {
    if (!args[i].starts_with("-")) return i;
    i += takesValue(args[i], false) ? 2 : 1;
  }
  return args.size();
}

std::string_view Operation(const std::vector<std::string>& args) {
  size_t i = operationIndex(args);
  return i < args.size() ? std::string_view(args[i]) : std::string_view();
}

bool isTransfer(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "s3") return false;
  std::string_view op = Operation(args);
  return op == "cp" || op == "mv" || op == "sync";
}

bool hasFilePrefix(std::string_view v) { return v.starts_with("file://") || v.starts_with("fileb://"); }

std::string withoutFilePrefix(std::string v) {
  if (v.starts_with("file://")) v.erase(0, 7);
  if (v.starts_with("fileb://")) v.erase(0, 8);
  return v;
}

// One local path the call may open, and whether the command-line interface expands "~" and variables in it.
struct Candidate {
  std::string path;
  bool expanded;
};

std::vector<Candidate> candidates(const std::vector<std::string>& args) {
  std::vector<Candidate> out;
  bool transfer = isTransfer(args);
  size_t op = operationIndex(args);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Every file:// or fileb:// that starts a value: the element, or a part after "=", "@=" or ",".
    for (std::string_view prefix : {std::string_view("file://"), std::string_view("fileb://")}) {
      for (size_t at = a.find(prefix); at != std::string::npos; at = a.find(prefix, at + 1)) {
        if (at == 0 || a[at - 1] == '=' || a[at - 1] == ',') out.push_back({a.substr(at + prefix.size()), true});
      }
    }
    std::string_view name = optionName(a);
    if (hasInlineValue(a) && pathOption(name)) {
      std::string value = a.substr(a.find('=') + 1);
      if (!hasFilePrefix(value)) out.push_back({withoutFilePrefix(value), plainPathOption(name)});
    }
    if (i > 0 && !hasInlineValue(args[i - 1]) && pathOption(optionName(args[i - 1])) && !hasFilePrefix(a)) {
      out.push_back({withoutFilePrefix(a), plainPathOption(optionName(args[i - 1]))});
    }
    if (transfer && i > op && !a.starts_with("-") && !a.starts_with("s3://") && !takesValue(args[i - 1], true)) {
      out.push_back({a, true});
    }
  }
  return out;
}

// The approval request's view of the arguments: plain words bare, anything else quoted with escapes, so that no
// argument can pass for a line of the request.
std::string displayArgs(const std::vector<std::string>& args) {
  std::string out = "aws";
  for (const auto& a : args) {
    bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./:=@,+%").find(c) != std::string_view::npos;
    });
    out += " " + (plain ? a : platform::Quote(a));
  }
  return out;
}

std::string Denied(std::string_view command, std::string_view why) {
  return fmt::format("aws_cli does not allow `aws {}` because it {}", command, why);
}

}  // namespace

std::string AWSCLIArgsDenialReason(const std::vector<std::string>& args) {
  if (args.empty() || platform::TrimSpace(args[0]).empty() || args[0].starts_with("-")) {
    return "aws_cli args must start with an AWS service or command, not a global option";
  }
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return "aws_cli args must not contain NUL bytes";
    const GlobalOption* g = a.starts_with("--") ? Global(optionName(a)) : nullptr;
    if (g != nullptr && (g->name == "profile" || g->name == "debug" || g->name == "no-sign-request")) {
      return "aws_cli does not allow profile, debug, or unsigned-request overrides";
    }
  }
  const std::string& service = args[0];
  std::string op(Operation(args));
  std::string command = service + " " + op;
  if (service == "configure") {
    return "aws_cli does not allow `aws configure` because it can read or change local credential configuration";
  }
  constexpr std::string_view kReturnsCredentials = "returns credential material";
  if (service == "sts" && !op.empty() && op != "get-caller-identity" && op != "get-access-key-info" &&
      op != "decode-authorization-message") {
    return Denied(command, kReturnsCredentials);
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> kCredentialCommands = {
      {"iam", "create-access-key"},
      {"iam", "create-service-specific-credential"},
      {"iam", "reset-service-specific-credential"},
      {"sso", "get-role-credentials"},
      {"ecr", "get-login-password"},
      {"ecr", "get-login"},
      {"ecr", "get-authorization-token"},
      {"ecr-public", "get-login-password"},
      {"ecr-public", "get-authorization-token"},
      {"codeartifact", "get-authorization-token"},
      {"eks", "get-token"},
      {"rds", "generate-db-auth-token"},
      {"redshift", "get-cluster-credentials"},
      {"redshift", "get-cluster-credentials-with-iam"},
  };
  static const std::vector<std::pair<std::string_view, std::string_view>> kCredentialFileCommands = {
      {"sso", "login"}, {"sso", "logout"}, {"eks", "update-kubeconfig"}, {"codeartifact", "login"}};
  for (const auto& [s, o] : kCredentialCommands) {
    if (service == s && op == o) return Denied(command, kReturnsCredentials);
  }
  for (const auto& [s, o] : kCredentialFileCommands) {
    if (service == s && op == o) return Denied(command, "can read or change local credential configuration");
  }
  return "";
}

std::vector<std::string> AWSLocalPathCandidates(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (auto& c : candidates(args)) out.push_back(std::move(c.path));
  return out;
}

std::string AWSCredentialSource(const model::Config* cfg) {
  if (cfg == nullptr) return "ambient";
  if (!platform::TrimSpace(cfg->AWSProfile.value_or("")).empty()) return "profile";
  if (!platform::TrimSpace(cfg->AWSAccessKeyID.value_or("")).empty()) return "access_keys";
  return "ambient";
}

platform::Status Executor::ValidateAWSCLIFilesystemArgs(const std::vector<std::string>& args) const {
  for (const auto& c : candidates(args)) {
    if (c.path == "-") continue;  // standard input or output
    if (c.path.starts_with("~") || (c.expanded && c.path.find('$') != std::string::npos)) {
      return Fail(platform::Errorf("aws_cli local path `{}` is outside the workspace", c.path));
    }
    // The command opens the path as it is, from the workspace: the /workspace alias of the file tools does not
    // apply.
    std::string full = platform::IsAbsPath(c.path) ? c.path : platform::JoinPath(policy_.WorkspaceRoot, c.path);
    auto canonical = security::CanonicalMissing(full);
    auto allowed = canonical ? security::EnsureAllowed(*canonical, true, policy_) : canonical;
    if (!allowed) {
      return Fail(allowed.error().Wrap(
          fmt::format("aws_cli local path `{}` is not allowed by the workspace sandbox", c.path)));
    }
  }
  return {};
}

Result<platform::RunOutput> Executor::RunAWS(const Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args, std::chrono::seconds timeout,
                                             bool combined, size_t limit) {
  process::SpawnOptions o;
  o.Child.Program = program;
  o.Child.Args = args;
  if (config_ != nullptr) o.Child.Env = tools::ToolEnvironment(*config_);
  o.Child.Dir = policy_.WorkspaceRoot;
  // No terminal and nothing to read (its own session): a prompt for an MFA code or a login fails instead of
  // waiting.
  if (combined) o.Child.StderrMode = platform::Stdio::kStdout;
  o.Child.OutputLimit = limit;
  o.Child.OutputMarker = kTruncated;
  // Confined like a shell command. The reviewer (or Yolo mode) let this call in, so the AWS service endpoints and
  // the endpoints configured in its environment are approved with it; any other host is decided per connection.
  std::vector<security::NetworkTarget> approved = {
      {"https", "*.amazonaws.com"}, {"https", "*.amazonaws.com.cn"}, {"https", "*.api.aws"}};
  for (const auto& entry : o.Child.Env.value_or(std::vector<std::string>{})) {
    if (!entry.starts_with("AWS_ENDPOINT_URL")) continue;
    auto url = platform::ParseURL(entry.substr(entry.find('=') + 1));
    if (url && !url->Hostname().empty()) approved.push_back({platform::AsciiLower(url->Scheme), url->Hostname()});
  }
  if (auto st = ConfineTool(o, "aws " + displayArgs(args), std::move(approved)); !st) return Fail(st.error());
  if (o.Proxy) {
    // An endpoint on this machine is outside the command's own loopback too: the proxy takes it there.
    std::erase_if(*o.Child.Env, [](const std::string& e) { return e.starts_with("no_proxy=") || e.starts_with("NO_PROXY="); });
  }
  auto limited = Context::WithTimeout(ctx, timeout);
  auto run = process::Run(limited, std::move(o));
  if (!run && !ctx.Done() && limited.Done()) {
    return Fail(Error(fmt::format("aws cli timed out after {}s", timeout.count()), &kTimedOut));
  }
  return run;
}

Result<std::string> Executor::AWSCLI(const Context& ctx, const Json& input) {
  std::string use_case = StringArg(input, "use_case").value_or("");
  if (platform::TrimSpace(use_case).empty()) return Fail(Error("missing required string argument: use_case"));
  const Json* list = platform::JsonArray(input, "args");
  if (list == nullptr || list->empty()) return Fail(Error("`args` must be a non-empty array of strings"));
  std::vector<std::string> args;
  for (const auto& a : *list) {
    if (!a.is_string()) return Fail(Error("`args` must be an array of strings"));
    args.push_back(a.get<std::string>());
  }
  if (std::string why = AWSCLIArgsDenialReason(args); !why.empty()) return Fail(Error(why));
  if (auto st = ValidateAWSCLIFilesystemArgs(args); !st) return Fail(st.error());

  bool yolo = policy_.PermissionMode == security::PermissionMode::Yolo;
  if (!yolo) {
    if (!auto_review_) return Fail(Error("aws_cli requires internal automatic arbitration"));
    ApprovalRequest req;
    req.Kind = kKindShell;
    req.Command = displayArgs(args);
    req.Workdir = policy_.WorkspaceRoot;
    req.Reason = "aws_cli fallback requested. Use case: " + use_case;
    auto decision = auto_review_(ctx, req);
    if (!decision) return Fail(decision.error());
    if (*decision == ApprovalDecision::DenyOnce || *decision == ApprovalDecision::DenyAlways) {
      return fail("aws_cli denied by internal arbitrage");
    }
  }

  auto aws = platform::LookPath("aws");
  if (!aws) return Fail(aws.error());
  int64_t timeout = std::clamp<int64_t>(integer(input, "timeout_sec", kAWSDefaultTimeoutSec), 1, kAWSMaxTimeoutSec);
  int64_t tokens = std::clamp<int64_t>(integer(input, "max_output_tokens", 10000), 1, 30000);
  auto run = RunAWS(ctx, *aws, args, std::chrono::seconds(timeout), false, static_cast<size_t>(tokens) * 4);
  if (!run && run.error().Is(kTimedOut)) {
    return platform::WriteJSON(Json{{"ok", false}, {"error", run.error().message()}, {"args", args}});
  }
  if (!run) return Fail(run.error());

  std::string region = platform::TrimSpaceCopy(config_ != nullptr ? config_->AWSRegion.value_or("") : "");
  int status = run->Status.Signal != 0 ? -1 : run->Status.Code;
  return platform::WriteJSON(Json{
      {"ok", status == 0},
      {"program", "aws"},
      {"args", args},
      {"status", status},
      {"stdout", run->Out},
      {"stderr", run->Err},
      {"credential_source", AWSCredentialSource(config_)},
      {"region", region.empty() ? std::string(kAWSDefaultRegion) : region},
      {"use_case", use_case},
      {"arbiter",
       {{"allow", true},
        {"rationale", yolo ? "internal arbitrage skipped because Yolo mode is active"
                           : "approved by internal automatic arbitrage"}}},
  });
}

}  // namespace skarnolith::tools
