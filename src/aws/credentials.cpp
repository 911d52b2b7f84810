#include "aws/credentials.h"

namespace skarnolith::aws {

using platform::Fail;

Result<Credentials> StaticCredentialsProvider::Retrieve(const Context&) {
  if (!creds_.HasKeys()) return Fail("static credentials are empty");
  return creds_;
}

CredentialsCache::CredentialsCache(ProviderPtr inner, std::chrono::seconds window, Clock clock)
    : inner_(std::move(inner)), window_(window), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void CredentialsCache::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

Result<Credentials> CredentialsCache::Retrieve(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cached_ && (!cached_->Expires || clock_() < refresh_at_)) return *cached_;
    if (!refreshing_) break;
    // Another caller is refreshing: wait for it, or for this caller's context to end.
    if (auto err = ctx.Err()) return Fail(*err);
    auto reg = ctx.OnDone([this] { cv_.notify_all(); });
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  refreshing_ = true;
  lock.unlock();
  const SystemTime asked = clock_();
  auto got = inner_->Retrieve(ctx);
  lock.lock();
  refreshing_ = false;
  cv_.notify_all();
  if (!got) {
    // Credentials inside the refresh window but not yet expired still work: keep using them.
    if (cached_ && cached_->Expires && clock_() < *cached_->Expires) return *cached_;
    return Fail(got.error());
  }
  cached_ = *got;
  if (got->Expires) {
    // Short-lived credentials refresh halfway through their life rather than on every call.
    auto life = std::chrono::duration_cast<std::chrono::seconds>(*got->Expires - asked);
    refresh_at_ = *got->Expires - std::min(window_, std::max(life / 2, std::chrono::seconds(0)));
  }
  return *got;
}

}  // namespace skarnolith::aws
