#include "platform/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace skarnolith::platform {

namespace {

template <typename F>
void Bind(void* lib, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr && missing.empty()) missing = name;
  slot = reinterpret_cast<F>(sym);
}

Result<CurlApi> Load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail("load libcurl: {}", why != nullptr ? why : "unknown error");
  }
  CurlApi api{};
  std::string missing;
  Bind(lib, "curl_global_init", api.global_init, missing);
  Bind(lib, "curl_easy_init", api.easy_init, missing);
  Bind(lib, "curl_easy_cleanup", api.easy_cleanup, missing);
  Bind(lib, "curl_easy_setopt", api.easy_setopt, missing);
  Bind(lib, "curl_easy_getinfo", api.easy_getinfo, missing);
  Bind(lib, "curl_easy_pause", api.easy_pause, missing);
  Bind(lib, "curl_easy_strerror", api.easy_strerror, missing);
  Bind(lib, "curl_multi_init", api.multi_init, missing);
  Bind(lib, "curl_multi_cleanup", api.multi_cleanup, missing);
  Bind(lib, "curl_multi_add_handle", api.multi_add_handle, missing);
  Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing);
  Bind(lib, "curl_multi_perform", api.multi_perform, missing);
  Bind(lib, "curl_multi_poll", api.multi_poll, missing);
  Bind(lib, "curl_multi_wakeup", api.multi_wakeup, missing);
  Bind(lib, "curl_multi_info_read", api.multi_info_read, missing);
  Bind(lib, "curl_multi_strerror", api.multi_strerror, missing);
  Bind(lib, "curl_share_init", api.share_init, missing);
  Bind(lib, "curl_share_cleanup", api.share_cleanup, missing);
  Bind(lib, "curl_share_setopt", api.share_setopt, missing);
  Bind(lib, "curl_slist_append", api.slist_append, missing);
  Bind(lib, "curl_slist_free_all", api.slist_free_all, missing);
  if (!missing.empty()) return Fail("libcurl lacks {}", missing);
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail("initialise libcurl: {}", api.easy_strerror(rc));
  }
  return api;
}

const Result<CurlApi>& Loaded() {
  static const Result<CurlApi> api = Load();
  return api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  const auto& api = Loaded();
  if (!api) return Fail(api.error());
  return &*api;
}

const CurlApi& Curl() { return *Loaded(); }

}  // namespace skarnolith::platform
