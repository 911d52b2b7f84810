# Makes <target> compile with the shared precompiled header, when the build uses one.
function(sk_use_pch target)
  if(SKARNOLITH_PCH)
    target_precompile_headers(${target} REUSE_FROM sk_pch)
  endif()
endfunction()

# One static library per source package: every .cpp in src/<name>/ (not below it).
# sk_package(<name> [deps...]) defines target sk_<name>.
set(SK_SRC ${CMAKE_SOURCE_DIR}/src)

function(sk_package name)
  file(GLOB srcs CONFIGURE_DEPENDS ${SK_SRC}/${name}/*.cpp)
  string(REPLACE "/" "_" target ${name})
  if(NOT srcs)
    # A package that is only headers so far.
    add_library(sk_${target} INTERFACE)
    target_include_directories(sk_${target} INTERFACE ${SK_SRC})
    target_link_libraries(sk_${target} INTERFACE ${ARGN})
    return()
  endif()
  add_library(sk_${target} STATIC ${srcs})
  target_include_directories(sk_${target} PUBLIC ${SK_SRC})
  target_link_libraries(sk_${target} PUBLIC ${ARGN})
  sk_use_pch(sk_${target})
endfunction()

# Unit tests of one package: every *_test.cpp in tests/<dir>/ becomes one executable.
function(sk_tests dir label)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" target ${dir})
  add_executable(${target}_test ${srcs})
  target_include_directories(${target}_test PRIVATE ${SK_SRC} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target}_test PRIVATE ${ARGN} sk_testsupport GTest::gtest_main GTest::gmock)
  sk_use_pch(${target}_test)
  if(dir MATCHES "^(cli|integration|e2e)$")
    add_dependencies(${target}_test skarnolith)  # these tests run the program itself
  endif()
  gtest_discover_tests(${target}_test
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${target}."
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()

# sk_embed(<target> <namespace> <name> <file>) compiles <file> (relative to src/) into <target> as the
# std::string_view <namespace>::<name>, regenerated whenever the file changes.
function(sk_embed target namespace name file)
  set(input ${SK_SRC}/${file})
  set(output ${CMAKE_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -DNAMESPACE=${namespace}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
