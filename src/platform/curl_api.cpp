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
  Bind(lib, "curl_global_init", api.GlobalInit, missing);
  Bind(lib, "curl_easy_init", api.EasyInit, missing);
  Bind(lib, "curl_easy_cleanup", api.EasyCleanup, missing);
  Bind(lib, "curl_easy_setopt", api.EasySetopt, missing);
  Bind(lib, "curl_easy_getinfo", api.EasyGetinfo, missing);
  Bind(lib, "curl_easy_pause", api.EasyPause, missing);
  Bind(lib, "curl_easy_strerror", api.EasyStrerror, missing);
  Bind(lib, "curl_multi_init", api.MultiInit, missing);
  Bind(lib, "curl_multi_cleanup", api.MultiCleanup, missing);
  Bind(lib, "curl_multi_add_handle", api.MultiAddHandle, missing);
  Bind(lib, "curl_multi_remove_handle", api.MultiRemoveHandle, missing);
  Bind(lib, "curl_multi_perform", api.MultiPerform, missing);
  Bind(lib, "curl_multi_poll", api.MultiPoll, missing);
  Bind(lib, "curl_multi_wakeup", api.MultiWakeup, missing);
  Bind(lib, "curl_multi_info_read", api.MultiInfoRead, missing);
  Bind(lib, "curl_multi_strerror", api.MultiStrerror, missing);
  Bind(lib, "curl_share_init", api.ShareInit, missing);
  Bind(lib, "curl_share_cleanup", api.ShareCleanup, missing);
  Bind(lib, "curl_share_setopt", api.ShareSetopt, missing);
  Bind(lib, "curl_slist_append", api.SlistAppend, missing);
  Bind(lib, "curl_slist_free_all", api.SlistFreeAll, missing);
  if (!missing.empty()) return Fail("libcurl lacks {}", missing);
  if (CURLcode rc = api.GlobalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail("initialise libcurl: {}", api.EasyStrerror(rc));
  }
  return api;
}

const Result<CurlApi>& loaded() {
  static const Result<CurlApi> api = Load();
  return api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  const auto& api = loaded();
  if (!api) return Fail(api.error());
  return &*api;
}

const CurlApi& Curl() { return *loaded(); }

}  // namespace skarnolith::platform
