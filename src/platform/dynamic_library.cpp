/*
 * Turns dlopen into a Result whose error carries dlerror's text, or a fallback when that is null.
 */
#include "platform/dynamic_library.h"

namespace skarnolith::platform {

Result<void*> OpenLibrary(const char* soname, std::string_view what) {
  void* lib = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail("load {}: {}", what, why != nullptr ? why : "unknown error");
  }
  return lib;
}

}  // namespace skarnolith::platform
