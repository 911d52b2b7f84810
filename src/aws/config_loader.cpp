/*
 * Works out the region and the credentials provider that AWS calls use, from caller options,
 * environment variables and the shared AWS files. LoadDefaultConfig picks the kind of source; when
 * that is a profile, Resolver turns its settings into a provider. A role profile needs another
 * identity to sign with, so resolving it can recurse through further profiles. Contradictory or
 * incomplete settings end in an error that names the profile, not in a silent move to the next
 * source.
 */
#include "aws/config_loader.h"

#include <cstdlib>
#include <vector>

#include "aws/providers.h"
#include "aws/shared_config.h"
#include "aws/sts.h"
#include "platform/strings.h"

namespace skarnolith::aws {

using platform::Fail;

namespace {

// An unset variable and one holding only whitespace both come back empty, so callers test for
// emptiness alone.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : platform::TrimSpaceCopy(v);
}

// Keys from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (or their older names) and AWS_SESSION_TOKEN.
std::optional<Credentials> envCredentials() {
  Credentials c;
  c.AccessKeyID = Env("AWS_ACCESS_KEY_ID");
  // Each older name fills only its own gap, so the key id and the secret may come from different
  // generations of names.
  if (c.AccessKeyID.empty()) c.AccessKeyID = Env("AWS_ACCESS_KEY");
  c.SecretAccessKey = Env("AWS_SECRET_ACCESS_KEY");
  if (c.SecretAccessKey.empty()) c.SecretAccessKey = Env("AWS_SECRET_KEY");
  c.SessionToken = Env("AWS_SESSION_TOKEN");
  c.Source = "environment";
  // Without usable keys the environment counts as no source, and the caller goes on to the next
  // one.
  if (!c.HasKeys()) return std::nullopt;
  return c;
}

// The clock reading in nanoseconds keeps the names of separate sessions apart when the user has
// set none.
std::string defaultSessionName() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("skarnolith-{}", ns.count());
}

// The last source of the chain. When it fails the user learns what to set up instead of a metadata error alone.
class LastResortProvider : public CredentialsProvider {
 public:
  explicit LastResortProvider(ProviderPtr inner) : inner_(std::move(inner)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    auto c = inner_->Retrieve(ctx);
    if (c) return c;
    return Fail(c.error().Wrap(
        "no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, run `aws configure`, or run "
        "`aws sso login` for a single sign-on profile"));
  }

 private:
  ProviderPtr inner_;
};

// Turns one profile into a provider, following source_profile links. It keeps a reference to the
// SharedConfig, which must therefore outlive it. The chain_ member holds the names of the profiles
// being resolved at the moment, outermost first.
class Resolver {
 public:
  Resolver(const SharedConfig& shared, std::string region, std::shared_ptr<platform::HttpClient> client)
      : shared_(shared), region_(std::move(region)), client_(std::move(client)) {}

  Result<ProviderPtr> FromProfile(const Profile& p) {
    // If a names b as its source and b names a, chain_ is a, b when a comes round again, and the
    // error shows `a -> b -> a`.
    for (const auto& seen : chain_) {
      if (seen == p.Name) {
        std::string path = platform::Join(chain_, " -> ") + " -> " + p.Name;
        return Fail(platform::Errorf("AWS profile `{}`: source_profile loop ({})", chain_.front(), path));
      }
    }
    chain_.push_back(p.Name);
    auto r = Resolve(p);
    // Popped on failure too, so that chain_ lists just the profiles still in progress.
    chain_.pop_back();
    return r;
  }

  // Only the metadata provider gets the set-up hint; with a container configured, its own error is
  // passed on as it is.
  ProviderPtr Fallback() const {
    if (ContainerCredentialsProvider::Configured()) return std::make_shared<ContainerCredentialsProvider>();
    return std::make_shared<LastResortProvider>(std::make_shared<InstanceMetadataProvider>());
  }

 private:
  // The order is the precedence. A role comes before static keys because a role profile may hold
  // keys that are meant only to sign its AssumeRole call. A profile that sets none of these, for
  // instance one with just a region, ends at Fallback.
  Result<ProviderPtr> Resolve(const Profile& p) {
    if (auto role = p.Get("role_arn")) return RoleProvider(p, *role);
    if (auto keys = StaticKeys(p)) return ProviderPtr(std::make_shared<StaticCredentialsProvider>(*keys));
    if (p.Get("web_identity_token_file")) {
      return Fail(platform::Errorf("AWS profile `{}` has web_identity_token_file but no role_arn", p.Name));
    }
    // One of these settings is enough to choose single sign-on, so a half-filled profile is
    // reported by SsoProvider instead of falling through to another source.
    if (p.Get("sso_session") || p.Get("sso_start_url") || p.Get("sso_account_id")) return SsoProvider(p);
    if (auto cmd = p.Get("credential_process")) {
      return ProviderPtr(std::make_shared<ProcessCredentialsProvider>(*cmd));
    }
    return Fallback();
  }

  std::optional<Credentials> StaticKeys(const Profile& p) const {
    auto id = p.Get("aws_access_key_id");
    auto secret = p.Get("aws_secret_access_key");
    // Half a pair counts as no keys.
    if (!id || !secret) return std::nullopt;
    Credentials c;
    c.AccessKeyID = *id;
    c.SecretAccessKey = *secret;
    c.SessionToken = p.Get("aws_session_token").value_or("");
    c.Source = "shared credentials";
    return c;
  }

  std::shared_ptr<const StsClient> Sts(ProviderPtr signer) const {
    return std::make_shared<StsClient>(region_, std::move(signer), client_);
  }

  Result<ProviderPtr> RoleProvider(const Profile& p, const std::string& role_arn) {
    const std::string session = p.Get("role_session_name").value_or(defaultSessionName());
    // The token itself proves the identity, so the STS client gets no signer. This path returns
    // before the source, mfa_serial, external_id and duration_seconds settings are looked at.
    if (auto file = p.Get("web_identity_token_file")) {
      return ProviderPtr(std::make_shared<WebIdentityProvider>(Sts(nullptr), ExpandHome(*file), role_arn, session));
    }
    auto source_name = p.Get("source_profile");
    auto credential_source = p.Get("credential_source");
    if (source_name && credential_source) {
      return Fail(platform::Errorf("AWS profile `{}` has both source_profile and credential_source", p.Name));
    }
    ProviderPtr base;
    if (source_name) {
      auto src = shared_.FindProfile(*source_name);
      if (!src) {
        return Fail(platform::Errorf("AWS profile `{}` names source_profile `{}`, which does not exist", p.Name,
                                     *source_name));
      }
      // This has to be caught before FromProfile, which would find the name already in chain_ and
      // report a loop.
      if (src->Name == p.Name) {
        // A profile may be its own source: its own keys then sign the AssumeRole call.
        auto keys = StaticKeys(p);
        if (!keys) {
          return Fail(platform::Errorf("AWS profile `{}` is its own source_profile but has no keys", p.Name));
        }
        base = std::make_shared<StaticCredentialsProvider>(*keys);
      } else {
        // The source may itself be a role profile, so roles can be chained: each one signs the
        // AssumeRole call of the profile that names it.
        auto b = FromProfile(*src);
        if (!b) return Fail(b.error());
        base = *b;
      }
    } else if (credential_source) {
      auto b = CredentialSource(p, *credential_source);
      if (!b) return Fail(b.error());
      base = *b;
    } else {
      return Fail(
          platform::Errorf("AWS profile `{}` has role_arn but neither source_profile nor credential_source", p.Name));
    }
    // Refused while loading, so the user hears of it before a model call depends on the role.
    if (p.Get("mfa_serial")) {
      return Fail(platform::Errorf(
          "AWS profile `{}` needs a multi-factor code (mfa_serial), which this program cannot ask for", p.Name));
    }
    AssumeRoleInput in;
    in.RoleArn = role_arn;
    in.RoleSessionName = session;
    in.ExternalId = p.Get("external_id").value_or("");
    if (auto d = p.Get("duration_seconds")) {
      char* end = nullptr;
      long v = std::strtol(d->c_str(), &end, 10);
      // "3600" passes; "3600s" stops at the s, an empty value has no digits, and 899 is too small.
      // A number too large for long is clamped by strtol and fails the upper bound.
      if (end == d->c_str() || *end != '\0' || v < 900 || v > 43200) {
        return Fail(platform::Errorf("AWS profile `{}`: duration_seconds must be a number from 900 to 43200", p.Name));
      }
      in.DurationSeconds = static_cast<int>(v);
    }
    // The source's credentials and the role's credentials get a cache each, since the former sign
    // the calls that obtain the latter.
    auto signer = std::make_shared<CredentialsCache>(base);
    return ProviderPtr(std::make_shared<CredentialsCache>(std::make_shared<AssumeRoleProvider>(Sts(signer), in)));
  }

  // Names are matched exactly, case included: `environment` is reported as unknown.
  Result<ProviderPtr> CredentialSource(const Profile& p, const std::string& source) const {
    if (source == "Environment") {
      // The variables are read once, here; later changes to them do not reach the provider.
      auto c = envCredentials();
      if (!c) {
        return Fail(platform::Errorf(
            "AWS profile `{}` takes its credentials from the environment, but AWS_ACCESS_KEY_ID and "
            "AWS_SECRET_ACCESS_KEY are not set",
            p.Name));
      }
      return ProviderPtr(std::make_shared<StaticCredentialsProvider>(*c));
    }
    if (source == "Ec2InstanceMetadata") return ProviderPtr(std::make_shared<InstanceMetadataProvider>());
    if (source == "EcsContainer") return ProviderPtr(std::make_shared<ContainerCredentialsProvider>());
    return Fail(platform::Errorf("AWS profile `{}`: unknown credential_source {}", p.Name, platform::Quote(source)));
  }

  Result<ProviderPtr> SsoProvider(const Profile& p) const {
    SsoSettings s;
    s.Profile = p.Name;
    s.AccountID = p.Get("sso_account_id").value_or("");
    s.RoleName = p.Get("sso_role_name").value_or("");
    if (auto name = p.Get("sso_session")) {
      auto sess = shared_.FindSsoSession(*name);
      if (!sess) {
        return Fail(platform::Errorf("AWS profile `{}` names sso_session `{}`, which has no [sso-session {}] section",
                                     p.Name, *name, *name));
      }
      s.Session = *name;
      // With a named session, the start URL and region come from its section; the profile may
      // repeat them but not change them.
      s.StartURL = sess->Get("sso_start_url").value_or("");
      s.SSORegion = sess->Get("sso_region").value_or("");
      for (const char* key : {"sso_start_url", "sso_region"}) {
        auto own = p.Get(key);
        // A setting the section lacks compares as empty, so a profile cannot supply it either: it
        // must stand in the section.
        if (own && *own != sess->Get(key).value_or("")) {
          return Fail(platform::Errorf("AWS profile `{}`: {} differs from the one of sso_session `{}`", p.Name, key,
                                       *name));
        }
      }
    } else {
      s.StartURL = p.Get("sso_start_url").value_or("");
      s.SSORegion = p.Get("sso_region").value_or("");
    }
    // Both branches above meet in this check, where an empty value counts as missing. The first
    // gap in this order is the one reported.
    const std::pair<const char*, const std::string*> required[] = {{"sso_start_url", &s.StartURL},
                                                                   {"sso_region", &s.SSORegion},
                                                                   {"sso_account_id", &s.AccountID},
                                                                   {"sso_role_name", &s.RoleName}};
    for (const auto& [key, value] : required) {
      if (value->empty()) {
        return Fail(platform::Errorf("AWS profile `{}`: single sign-on settings lack {}", p.Name, key));
      }
    }
    return ProviderPtr(std::make_shared<SsoCredentialsProvider>(s, client_));
  }

  const SharedConfig& shared_;
  std::string region_;
  std::shared_ptr<platform::HttpClient> client_;
  std::vector<std::string> chain_;
};

}  // namespace

// Sources are tried in this order: credentials given by the caller, environment keys, a profile
// named explicitly, a web identity token from the environment, the default profile, then the
// container or instance metadata. The first that applies is final: if it turns out to be
// misconfigured, loading fails.
Result<AwsConfig> LoadDefaultConfig(const Context&, const LoadOptions& opts) {
  AwsConfig cfg;
  cfg.Client = opts.Client;
  const std::string env_profile = Env("AWS_PROFILE");
  // A profile named by AWS_PROFILE must exist, but keys in the environment still come before it, as in every AWS
  // tool, so that this program and the aws commands it runs sign as the same identity.
  const bool explicit_profile = opts.Profile.has_value() || !env_profile.empty();
  const std::string profile_name = opts.Profile ? *opts.Profile : (env_profile.empty() ? "default" : env_profile);

  auto shared = SharedConfig::Load();
  // The files are loaded before a source is chosen, because the region may come from the profile
  // even when the keys do not.
  if (!shared) return Fail(shared.error());
  auto profile = shared->FindProfile(profile_name);
  if (explicit_profile && !profile) {
    return Fail(platform::Errorf("AWS profile `{}` not found in `{}` or `{}`", profile_name, shared->ConfigPath(),
                                 shared->CredentialsPath()));
  }

  if (opts.Region) {
    cfg.Region = *opts.Region;
  } else {
    cfg.Region = Env("AWS_REGION");
    if (cfg.Region.empty()) cfg.Region = Env("AWS_DEFAULT_REGION");
    // The region may still be empty here, which is not treated as an error.
    if (cfg.Region.empty() && profile) cfg.Region = profile->Get("region").value_or("");
  }

  // The caller's provider is used as given, without a further cache, but a profile named
  // explicitly must have been found all the same.
  if (opts.Credentials) {
    cfg.Credentials = opts.Credentials;
    return cfg;
  }
  Resolver resolver(*shared, cfg.Region, cfg.Client);
  ProviderPtr provider;
  // A profile passed in opts shuts out environment keys, while AWS_PROFILE does not: with
  // AWS_PROFILE=dev and both keys set, the keys sign and dev can still supply the region.
  auto env = opts.Profile ? std::nullopt : envCredentials();
  if (env) {
    provider = std::make_shared<StaticCredentialsProvider>(*env);
  } else if (explicit_profile) {
    // The dereference holds because a missing explicit profile has already returned an error
    // above.
    auto p = resolver.FromProfile(*profile);
    if (!p) return Fail(p.error());
    provider = *p;
  } else if (std::string file = Env("AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    std::string role = Env("AWS_ROLE_ARN");
    // A token file without a role stops the load instead of giving way to the default profile.
    if (role.empty()) return Fail("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
    std::string session = Env("AWS_ROLE_SESSION_NAME");
    if (session.empty()) session = defaultSessionName();
    auto sts = std::make_shared<StsClient>(cfg.Region, nullptr, cfg.Client);
    provider = std::make_shared<WebIdentityProvider>(sts, file, role, session);
  } else if (profile) {
    // Only the implicit default profile gets here, so its absence is no error and leads to the
    // fallback below.
    auto p = resolver.FromProfile(*profile);
    if (!p) return Fail(p.error());
    provider = *p;
  } else {
    provider = resolver.Fallback();
  }
  cfg.Credentials = std::make_shared<CredentialsCache>(provider);
  return cfg;
}

}  // namespace skarnolith::aws
