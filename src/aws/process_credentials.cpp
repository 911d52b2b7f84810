/*
 * Runs a configured shell command and turns the JSON it prints into credentials. Retrieve starts a
 * new child process on each call and stores nothing in the provider. The child must finish,
 * succeed, print a JSON object and state the right version before its keys are read, and the first
 * check that fails ends the call.
 */
#include "aws/providers.h"

#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/rfc3339.h"

namespace skarnolith::aws {

using platform::Fail;

Result<Credentials> ProcessCredentialsProvider::Retrieve(const Context& ctx) {
  // The output holds secrets: errors below name the command and what is wrong, never what it printed.
  auto fail = [&](std::string_view why) {
    return Fail(platform::Errorf("credential_process `{}` {}", command_, why));
  };
  platform::ChildOptions opts;
  opts.Program = "/bin/sh";
  opts.Args = {"-c", command_};
  opts.StdinMode = platform::Stdio::kNull;
  opts.StdoutMode = platform::Stdio::kPipe;
  opts.StderrMode = platform::Stdio::kPipe;
  Context run_ctx = Context::WithTimeout(ctx, kTimeout);
  auto out = platform::RunChild(run_ctx, std::move(opts));
  if (!out) {
    // run_ctx also ends when the caller's ctx does, so the 60 second limit is blamed only while
    // ctx itself is still live.
    if (!ctx.Done() && run_ctx.Done()) return fail(fmt::format("did not finish within {} seconds", kTimeout.count()));
    return Fail(out.error().Wrap(fmt::format("credential_process `{}`", command_)));
  }
  if (!out->Status.Success()) return fail("failed: " + out->Status.String());
  auto json = platform::ParseJSON(out->Out);
  if (!json || !json->is_object()) return fail("printed something that is not a JSON object");
  auto version = platform::JsonNumber(*json, "Version");
  if (!version || *version != 1) return fail("printed JSON without \"Version\": 1");
  Credentials c;
  c.AccessKeyID = platform::JsonString(*json, "AccessKeyId").value_or("");
  c.SecretAccessKey = platform::JsonString(*json, "SecretAccessKey").value_or("");
  c.SessionToken = platform::JsonString(*json, "SessionToken").value_or("");
  c.Source = "credential_process";
  if (c.AccessKeyID.empty()) return fail("printed JSON without \"AccessKeyId\"");
  if (c.SecretAccessKey.empty()) return fail("printed JSON without \"SecretAccessKey\"");
  // A missing or empty Expiration leaves Expires at its default; one that does not parse fails the
  // call instead of passing for keys without an expiry.
  if (auto exp = platform::JsonString(*json, "Expiration"); exp && !exp->empty()) {
    auto t = platform::ParseRFC3339(*exp);
    if (!t) return fail("printed an \"Expiration\" that is not an RFC 3339 timestamp");
    c.Expires = *t;
  }
  return c;
}

}  // namespace skarnolith::aws
