/*
 * Holds the help texts as constants, picks one by topic and writes it to a stream the caller
 * chooses. UsageText returns the bare text, and CommandUsage adds the final newline, so a new text
 * should end without one.
 */
#include "cli/cli.h"

namespace skarnolith::cli {

namespace {

// Adjacent literals are joined with nothing between them, so the spaces at a break are part of the
// layout: a piece ending in six spaces followed by one starting with --profile prints an indented
// option. Rewrapping must keep those spaces.
constexpr const char* kGeneral =
    "Agentic coding CLI for skarnolith\n\nUsage: skarnolith [OPTIONS] [COMMAND]\n\nCommands:\n  git     Manage shared "
    "S3 Git repositories and install native Git helpers\n  board   Manage shared stories, comments, assignments and "
    "transitions\n"
    "  login   Store AWS Bedrock credentials and optional defaults in ~/.skarnolith/config.toml\n  logout  Remove "
    "stored credentials from ~/.skarnolith/config.toml\n  run     Run a one-shot prompt\n  resume  Resume a saved "
    "interactive session\n  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n      "
    "--profile <PROFILE>  AWS profile for tools and Bedrock role assumption\n      --debug\n      --base-url "
    "<BASE_URL>\n      --local\n      --no-alt-screen\n      --alt-screen\n  -h, --help       Print help\n  -V, "
    "--version    Print version";

constexpr const char* kRun =
    "Run a one-shot prompt\n\nUsage: skarnolith run [OPTIONS] <PROMPT>\n\nArguments:\n  <PROMPT>\n\nOptions:\n      "
    "--profile <PROFILE>\n      --debug\n      --base-url <BASE_URL>\n      --local\n      --no-alt-screen\n      "
    "--alt-screen\n      --trust-workspace-tools  Offer the workspace's Python tools (tools/*.py) without a stored "
    "answer\n  -h, --help  Print help";

// Repeats the one-line description that the general text gives for this command, so a change of
// wording belongs in both.
constexpr const char* kLogin =
    "Store AWS Bedrock credentials and optional defaults in ~/.skarnolith/config.toml\n\nUsage: skarnolith login "
    "[OPTIONS]\n\nOptions:\n      --api-key <API_KEY>\n      --debug\n      --base-url <BASE_URL>\n      --local\n  "
    "    --profile <PROFILE>\n      --aws-access-key-id <AWS_ACCESS_KEY_ID>\n      --no-alt-screen\n      "
    "--alt-screen\n      --aws-secret-access-key <AWS_SECRET_ACCESS_KEY>\n      --aws-session-token "
    "<AWS_SESSION_TOKEN>\n      --aws-region <AWS_REGION>\n      --bedrock-model <BEDROCK_MODEL>\n  -h, --help  "
    "Print help";

constexpr const char* kLogout =
    "Remove stored credentials from ~/.skarnolith/config.toml\n\nUsage: skarnolith logout [OPTIONS]\n\nOptions:\n    "
    "  --profile <PROFILE>\n      --debug\n      --base-url <BASE_URL>\n      --local\n      --no-alt-screen\n      "
    "--alt-screen\n  -h, --help  Print help";

constexpr const char* kResume =
    "Resume a saved interactive session\n\nUsage: skarnolith resume [OPTIONS] [SESSION_ID]\n\nArguments:\n  "
    "[SESSION_ID]  Session id. If omitted, choose from sessions for the current workspace\n\nOptions:\n      "
    "--profile <PROFILE>\n      --all                  Show sessions from all workspaces when choosing "
    "interactively\n      --debug\n      --base-url <BASE_URL>\n      --local\n      --no-alt-screen\n      "
    "--alt-screen\n  -h, --help  Print help";

}  // namespace

// The match is exact and case-sensitive. An empty topic, an unknown one, and listed commands
// without a text here, such as git and board, get the general help.
std::string UsageText(const std::string& topic) {
  if (topic == "run") return kRun;
  if (topic == "login") return kLogin;
  if (topic == "logout") return kLogout;
  if (topic == "resume") return kResume;
  return kGeneral;
}

void CommandUsage(std::FILE* out, const std::string& topic) {
  std::string text = UsageText(topic);
  text.push_back('\n');
  // Written by length rather than as a format string, so a percent sign added to a help text would
  // print as it stands.
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace skarnolith::cli
