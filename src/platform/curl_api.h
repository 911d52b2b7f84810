// libcurl, loaded on first use. Commands that never make an HTTP request (version, help, logout) then start
// without loading it and the forty libraries it pulls in.
#pragma once

#include <curl/curl.h>

#include "platform/error.h"

namespace skarnolith::platform {

struct CurlApi {
  decltype(&::curl_global_init) GlobalInit;
  decltype(&::curl_easy_init) EasyInit;
  decltype(&::curl_easy_cleanup) EasyCleanup;
  decltype(&::curl_easy_setopt) EasySetopt;
  decltype(&::curl_easy_getinfo) EasyGetinfo;
  decltype(&::curl_easy_pause) EasyPause;
  decltype(&::curl_easy_strerror) EasyStrerror;
  decltype(&::curl_multi_init) MultiInit;
  decltype(&::curl_multi_cleanup) MultiCleanup;
  decltype(&::curl_multi_add_handle) MultiAddHandle;
  decltype(&::curl_multi_remove_handle) MultiRemoveHandle;
  decltype(&::curl_multi_perform) MultiPerform;
  decltype(&::curl_multi_poll) MultiPoll;
  decltype(&::curl_multi_wakeup) MultiWakeup;
  decltype(&::curl_multi_info_read) MultiInfoRead;
  decltype(&::curl_multi_strerror) MultiStrerror;
  decltype(&::curl_share_init) ShareInit;
  decltype(&::curl_share_cleanup) ShareCleanup;
  decltype(&::curl_share_setopt) ShareSetopt;
  decltype(&::curl_slist_append) SlistAppend;
  decltype(&::curl_slist_free_all) SlistFreeAll;
};

// Loads the library once and runs curl_global_init. A system without a usable libcurl gets the error back (every
// network feature needs it); the program goes on to report it.
Result<const CurlApi*> LoadCurl();
// The loaded library: only after LoadCurl succeeded.
const CurlApi& Curl();

}  // namespace skarnolith::platform
