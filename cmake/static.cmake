# The release program links every library statically except the C library, and libcurl, which is loaded on first use
# (platform/curl_api.h). Start-up then resolves almost no symbols, and the binary runs on a machine that has none of
# the libraries installed.

# Points an imported target at static archives: lib<name>.a for each name, the first as the target's own file.
function(sk_use_archives target)
  set(archives)
  foreach(name ${ARGN})
    find_library(SK_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
    list(APPEND archives ${SK_ARCHIVE_${name}})
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives};Threads::Threads"
                                               INTERFACE_LINK_DIRECTORIES "" INTERFACE_LINK_OPTIONS "")
  else()
    list(POP_FRONT archives first)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${first}" INTERFACE_LINK_LIBRARIES "${archives}")
    foreach(config RELEASE DEBUG RELWITHDEBINFO MINSIZEREL NOCONFIG)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} "${first}")
    endforeach()
  endif()
endfunction()

sk_use_archives(PkgConfig::RE2 re2)
sk_use_archives(PkgConfig::UTF8PROC utf8proc)
if(TARGET PkgConfig::PSL)
  sk_use_archives(PkgConfig::PSL psl idn2 unistring)
endif()
if(TARGET EXPAT::EXPAT)
  sk_use_archives(EXPAT::EXPAT expat)
endif()

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1 -Wl,-z,pack-relative-relocs)
