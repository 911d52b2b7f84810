// AWS credentials and the sources that provide them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace skarnolith::aws {

using platform::Context;
using platform::Result;
using platform::Status;
using SystemTime = std::chrono::system_clock::time_point;

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  std::optional<SystemTime> Expires;  // none: never expires
  std::string Source;        // where they came from, for messages (never a secret)

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

// A source of credentials. Retrieve may block (a network call, a child process) and honours the context.
// Implementations are safe for concurrent use.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

using ProviderPtr = std::shared_ptr<CredentialsProvider>;

// Fixed credentials, as given (not trimmed, empty values allowed).
class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  Credentials creds_;
};

// A provider built from a function (tests, small adapters).
class FunctionCredentialsProvider : public CredentialsProvider {
 public:
  explicit FunctionCredentialsProvider(std::function<Result<Credentials>(const Context&)> fn) : fn_(std::move(fn)) {}
  Result<Credentials> Retrieve(const Context& ctx) override { return fn_(ctx); }

 private:
  std::function<Result<Credentials>(const Context&)> fn_;
};

// Keeps the credentials of another provider and asks it again only when they are about to expire (within the
// window) or have expired. Concurrent callers share one refresh; a failed refresh is not cached.
class CredentialsCache : public CredentialsProvider {
 public:
  static constexpr std::chrono::seconds kDefaultExpiryWindow{300};
  using Clock = std::function<SystemTime()>;

  explicit CredentialsCache(ProviderPtr inner, std::chrono::seconds window = kDefaultExpiryWindow,
                            Clock clock = nullptr);
  Result<Credentials> Retrieve(const Context& ctx) override;
  // Forgets the cached credentials; the next Retrieve asks the inner provider.
  void Invalidate();
  const ProviderPtr& inner() const { return inner_; }

 private:
  ProviderPtr inner_;
  std::chrono::seconds window_;
  Clock clock_;
  std::mutex mu_;
  std::condition_variable cv_;  // a refresh ended
  bool refreshing_ = false;
  std::optional<Credentials> cached_;
  SystemTime refresh_at_{};  // when cached_ counts as about to expire
};

}  // namespace skarnolith::aws
