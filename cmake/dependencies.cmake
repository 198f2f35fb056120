find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
# The linear-time engine for scans of text from outside (tool-call arguments).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)
# Image decoding and PNG writing (the image tool): the stb library's shared build, and WebP with its
# demuxer for the first frame of an animation.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
# The tests make animated WebP files of their own.
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# libcurl and libsecret are opened at run time by the code that uses them (most commands use
# neither, and each brings a long chain of libraries that every start would load): these
# targets give their headers, not the libraries.
add_library(zelvo_curl_headers INTERFACE)
target_include_directories(zelvo_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_options(zelvo_curl_headers INTERFACE ${CURL_CFLAGS_OTHER})
add_library(zelvo_secret_headers INTERFACE)
target_include_directories(zelvo_secret_headers SYSTEM INTERFACE ${LIBSECRET_INCLUDE_DIRS})
target_compile_options(zelvo_secret_headers INTERFACE ${LIBSECRET_CFLAGS_OTHER})
# The benchmarks share the tests' support code, which is written against GoogleTest.
if(ZELVO_BUILD_TESTS OR ZELVO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ZELVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_program(ZELVO_NODE node REQUIRED)
find_program(ZELVO_NPM npm REQUIRED)

# The programs and the benchmarks allocate through mimalloc: a session's conversation is many
# small blocks, decoded on worker threads and freed elsewhere, where glibc's allocator spends
# much of its time consolidating and locking arenas. Sanitized builds keep the sanitizers' own
# allocator.
option(ZELVO_MIMALLOC "Replace the process allocator with mimalloc in builds without sanitizers" ON)
if(ZELVO_MIMALLOC AND NOT ZELVO_SANITIZE)
  find_package(mimalloc 2.0 REQUIRED)
endif()

# Links `target` (an executable) with the process allocator chosen above. The library replaces
# malloc and free by being loaded, so it is linked even though nothing names it.
function(zelvo_process_allocator target)
  if(ZELVO_MIMALLOC AND NOT ZELVO_SANITIZE)
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed mimalloc -Wl,--pop-state)
  endif()
endfunction()
