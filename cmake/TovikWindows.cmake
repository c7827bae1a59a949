# The Windows build's dependencies, in place of the Debian packages of the Linux
# build and under the same target names: Argon2 and the Brotli decoder compiled
# from the sources that scripts/fetch-sources keeps (with SQLite, see
# TovikSources.cmake), Boost's headers (Boost.JSON header-only), and the
# WebView2 SDK.
# Cross-built programs run through wine; so do the tests.

# Windows 10 and later; no min/max macros; no rarely used parts of windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

if(MINGW)
  # Unused code stays out of the program (see --gc-sections on tovik.exe).
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# After the options above, which the third-party code needs too.
include(${CMAKE_CURRENT_LIST_DIR}/TovikSources.cmake)
tovik_source_dir(argon2_dir argon2-20171227)
tovik_source_dir(brotli_dir brotli-1.0.9)
set(TOVIK_WEBVIEW2_SDK ${TOVIK_SOURCES}/webview2-1.0.3719.77 CACHE PATH
  "The WebView2 SDK: include/ and WebView2Loader.dll")

add_library(tovik_argon2 STATIC
  ${argon2_dir}/src/argon2.c ${argon2_dir}/src/core.c ${argon2_dir}/src/encoding.c
  ${argon2_dir}/src/ref.c ${argon2_dir}/src/thread.c ${argon2_dir}/src/blake2/blake2b.c)
target_include_directories(tovik_argon2 SYSTEM PUBLIC ${argon2_dir}/include)
tovik_third_party(tovik_argon2)
# The build is for size; hashing passwords is where speed is felt.
target_compile_options(tovik_argon2 PRIVATE -O2)
add_library(PkgConfig::ARGON2 ALIAS tovik_argon2)

# Brotli 1.0.9's decoder and the part it shares with the encoder.
add_library(tovik_brotlidec STATIC
  ${brotli_dir}/c/common/constants.c ${brotli_dir}/c/common/context.c
  ${brotli_dir}/c/common/dictionary.c ${brotli_dir}/c/common/platform.c
  ${brotli_dir}/c/common/transform.c
  ${brotli_dir}/c/dec/bit_reader.c ${brotli_dir}/c/dec/decode.c ${brotli_dir}/c/dec/huffman.c
  ${brotli_dir}/c/dec/state.c)
target_include_directories(tovik_brotlidec SYSTEM PUBLIC ${brotli_dir}/c/include)
tovik_third_party(tovik_brotlidec)
add_library(PkgConfig::BROTLIDEC ALIAS tovik_brotlidec)

# Boost's headers alone: a folder that holds only a link to them, so no other
# header of the host leaks into the cross build.
if(MINGW)
  set(boost_link ${CMAKE_BINARY_DIR}/boost-include)
  file(MAKE_DIRECTORY ${boost_link})
  file(CREATE_LINK /usr/include/boost ${boost_link}/boost SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_link})
else()
  find_package(Boost 1.81 REQUIRED)
endif()
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
set(boost_json_source ${CMAKE_BINARY_DIR}/generated/boost_json.cpp)
file(CONFIGURE OUTPUT ${boost_json_source} CONTENT "#include <boost/json/src.hpp>\n")
add_library(tovik_boost_json STATIC ${boost_json_source})
target_link_libraries(tovik_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS tovik_boost_json)

if(CMAKE_CROSSCOMPILING)
  # The page embedder runs on the build host, so it is built by the host's
  # compiler in a project of its own.
  include(ExternalProject)
  set(host_tools ${CMAKE_BINARY_DIR}/host-tools)
  ExternalProject_Add(tovik_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${host_tools}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -G Ninja
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${host_tools}/tools/tovik-embed)
  add_executable(tovik_embed IMPORTED GLOBAL)
  set_target_properties(tovik_embed PROPERTIES IMPORTED_LOCATION ${host_tools}/tools/tovik-embed
    CROSSCOMPILING_EMULATOR "")
  add_dependencies(tovik_embed tovik_host_tools)
else()
  # Built natively (docs/windows.md), the embedder is one of the build's own
  # programs and needs Brotli's encoder and OpenSSL, for instance from vcpkg.
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
endif()

if(CMAKE_CROSSCOMPILING)
  # Tests and other programs of the build run under wine, in a prefix of this
  # build's own (cmake/wine-run keeps it warm).
  set(TOVIK_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run ${TOVIK_WINEPREFIX})
endif()

if(MINGW)
  # Test programs link the C++ runtime dynamically (GoogleTest and a static
  # libstdc++ define type_info's comparison twice); its DLLs sit beside them.
  # The shipped program links it statically and needs none of them.
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}")
      find_file(found_${dll} ${dll} PATHS /usr/${triple}/lib /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH)
      set(found ${found_${dll}})
    endif()
    if(NOT EXISTS "${found}")
      message(FATAL_ERROR "${dll} of the cross compiler's runtime was not found")
    endif()
    file(COPY ${found} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endforeach()
endif()
