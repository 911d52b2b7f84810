/*
 * Opens libcurl at run time, binds the functions the program uses and initialises the library. The
 * outcome, table or error, is kept in one static that LoadCurl and Curl share. LoadCurl comes
 * first and reports failure; Curl then gives direct access.
 */
#include "platform/curl_api.h"

#include <string>

#include "platform/dynamic_library.h"

namespace skarnolith::platform {

namespace {

Result<CurlApi> Load() {
  auto opened = OpenLibrary("libcurl.so.4", "libcurl");
  if (!opened) return Fail(opened.error());
  void* lib = *opened;
  CurlApi api{};
  std::string missing;
  BindSymbol(lib, "curl_global_init", api.GlobalInit, missing);
  BindSymbol(lib, "curl_easy_init", api.EasyInit, missing);
  BindSymbol(lib, "curl_easy_cleanup", api.EasyCleanup, missing);
  BindSymbol(lib, "curl_easy_setopt", api.EasySetopt, missing);
  BindSymbol(lib, "curl_easy_getinfo", api.EasyGetinfo, missing);
  BindSymbol(lib, "curl_easy_pause", api.EasyPause, missing);
  BindSymbol(lib, "curl_easy_strerror", api.EasyStrerror, missing);
  BindSymbol(lib, "curl_multi_init", api.MultiInit, missing);
  BindSymbol(lib, "curl_multi_cleanup", api.MultiCleanup, missing);
  BindSymbol(lib, "curl_multi_add_handle", api.MultiAddHandle, missing);
  BindSymbol(lib, "curl_multi_remove_handle", api.MultiRemoveHandle, missing);
  BindSymbol(lib, "curl_multi_perform", api.MultiPerform, missing);
  BindSymbol(lib, "curl_multi_poll", api.MultiPoll, missing);
  BindSymbol(lib, "curl_multi_wakeup", api.MultiWakeup, missing);
  BindSymbol(lib, "curl_multi_info_read", api.MultiInfoRead, missing);
  BindSymbol(lib, "curl_multi_strerror", api.MultiStrerror, missing);
  BindSymbol(lib, "curl_share_init", api.ShareInit, missing);
  BindSymbol(lib, "curl_share_cleanup", api.ShareCleanup, missing);
  BindSymbol(lib, "curl_share_setopt", api.ShareSetopt, missing);
  BindSymbol(lib, "curl_slist_append", api.SlistAppend, missing);
  BindSymbol(lib, "curl_slist_free_all", api.SlistFreeAll, missing);
  // This check must come before the calls below: GlobalInit and EasyStrerror would be null
  // pointers if the library lacked them.
  if (!missing.empty()) return Fail("libcurl lacks {}", missing);
  if (CURLcode rc = api.GlobalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail("initialise libcurl: {}", api.EasyStrerror(rc));
  }
  return api;
}

const Result<CurlApi>& loaded() {
  // A failure is cached like a success, so later calls return the same error without trying to
  // load again.
  static const Result<CurlApi> api = Load();
  return api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  const auto& api = loaded();
  if (!api) return Fail(api.error());
  // Points into the static, so the pointer stays valid after the return and the caller must not
  // free it.
  return &*api;
}

// Dereferences without a check, which is undefined when the Result holds an error.
const CurlApi& Curl() { return *loaded(); }

}  // namespace skarnolith::platform
