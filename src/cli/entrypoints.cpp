// Configuration loading and the interactive entry points.
#include "app/app.h"
#include "cli/cli.h"
#include "config/config.h"
#include "platform/strings.h"
#include "provider/aws_request.h"
#include "ui/run.h"

namespace skarnolith::cli {

using platform::Error;
using platform::Fail;

// Turns stored settings into a running chat. LoadConfig reads the default or the named profile's
// configuration and, when it has a non-blank AWS profile, prepares Bedrock access at once, so a
// credential failure shows before any chat opens. RunInteractive passes the same credentials
// object on to StartChat, which builds the application and runs the interface over it.
Result<model::Config> LoadConfig(const Context& ctx, const Options& opts,
                                 const std::shared_ptr<provider::BedrockCredentials>& credentials) {
  auto cfg = opts.Profile.empty() ? config::LoadOrBootstrap() : config::LoadForProfile(opts.Profile);
  if (!cfg) return cfg;
  if (cfg->AWSProfile && !platform::TrimSpace(*cfg->AWSProfile).empty()) {
    if (auto st = provider::PrepareBedrock(ctx, provider::Bedrock{&*cfg, nullptr, credentials}); !st) {
      return Fail(st.error());
    }
  }
  return cfg;
}

Status RunInteractive(const Context& ctx, const Options& opts, const Dispatch& d) {
  auto credentials = std::make_shared<provider::BedrockCredentials>();
  auto cfg = LoadConfig(ctx, opts, credentials);
  if (!cfg) return Fail(cfg.error());
  // Overrides the loaded copy in memory; nothing here writes it back to the configuration file.
  if (!d.BaseURL.empty()) cfg->BaseURL = d.BaseURL;
  return StartChat(ctx, *cfg, d, nullptr, std::move(credentials));
}

Status StartChat(const Context&, model::Config& cfg, const Dispatch& d, const session::SessionSnapshot* snapshot,
                 std::shared_ptr<provider::BedrockCredentials> credentials) {
  app::AppOptions options{.Debug = d.Debug, .Credentials = std::move(credentials)};
  // A null snapshot means a new session. A given one is also handed to ui::Run, so it must outlive
  // this call.
  auto application = snapshot != nullptr ? app::App::Restore(cfg, *snapshot, std::move(options))
                                         : app::App::New(cfg, std::move(options));
  return ui::Run(*application, snapshot, d.AltScreen);
}

}  // namespace skarnolith::cli
