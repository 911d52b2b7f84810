#include "platform/curl_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace skarnolith::platform {

namespace {

template <typename F>
void Bind(void* lib, const char* name, F& slot) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "Error: libcurl lacks %s\n", name);
    std::exit(1);
  }
  slot = reinterpret_cast<F>(sym);
}

CurlApi Load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "Error: load libcurl: %s\n", why != nullptr ? why : "unknown error");
    std::exit(1);
  }
  CurlApi api{};
  Bind(lib, "curl_global_init", api.global_init);
  Bind(lib, "curl_easy_init", api.easy_init);
  Bind(lib, "curl_easy_cleanup", api.easy_cleanup);
  Bind(lib, "curl_easy_setopt", api.easy_setopt);
  Bind(lib, "curl_easy_getinfo", api.easy_getinfo);
  Bind(lib, "curl_easy_pause", api.easy_pause);
  Bind(lib, "curl_easy_strerror", api.easy_strerror);
  Bind(lib, "curl_multi_init", api.multi_init);
  Bind(lib, "curl_multi_cleanup", api.multi_cleanup);
  Bind(lib, "curl_multi_add_handle", api.multi_add_handle);
  Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle);
  Bind(lib, "curl_multi_perform", api.multi_perform);
  Bind(lib, "curl_multi_poll", api.multi_poll);
  Bind(lib, "curl_multi_wakeup", api.multi_wakeup);
  Bind(lib, "curl_multi_info_read", api.multi_info_read);
  Bind(lib, "curl_multi_strerror", api.multi_strerror);
  Bind(lib, "curl_share_init", api.share_init);
  Bind(lib, "curl_share_cleanup", api.share_cleanup);
  Bind(lib, "curl_share_setopt", api.share_setopt);
  Bind(lib, "curl_slist_append", api.slist_append);
  Bind(lib, "curl_slist_free_all", api.slist_free_all);
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

}  // namespace

const CurlApi& Curl() {
  static const CurlApi api = Load();
  return api;
}

}  // namespace skarnolith::platform
