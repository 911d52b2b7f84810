// Libraries loaded on first use (libcurl, libcrypto): the program does not link them, so commands that never need
// them start without loading them.
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/error.h"

namespace skarnolith::platform {

// Opens a system library by its soname (RTLD_LAZY, RTLD_LOCAL); the error says which and why, in the form
// "load <what>: <dlerror>".
Result<void*> OpenLibrary(const char* soname, std::string_view what);

// Points slot at the library's symbol name; the first name the library lacks is kept in missing.
template <typename F>
void BindSymbol(void* lib, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr && missing.empty()) missing = name;
  slot = reinterpret_cast<F>(sym);
}

}  // namespace skarnolith::platform
