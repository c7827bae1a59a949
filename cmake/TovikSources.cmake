# Third-party code compiled with the project, from the sources that
# scripts/fetch-sources keeps in a cache outside the tree: SQLite on every
# platform (one version and one set of options everywhere; linked in, it also
# runs about a third faster than Debian's shared library), and on Windows
# Argon2, the Brotli decoder and the WebView2 SDK.

set(TOVIK_SOURCES "" CACHE PATH
  "Folder of the fetched sources and SDK (scripts/fetch-sources; default ~/.cache/tovik/sources)")
if(NOT TOVIK_SOURCES)
  if(DEFINED ENV{TOVIK_SOURCES})
    set(TOVIK_SOURCES "$ENV{TOVIK_SOURCES}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(TOVIK_SOURCES "$ENV{XDG_CACHE_HOME}/tovik/sources")
  elseif(DEFINED ENV{LOCALAPPDATA})
    file(TO_CMAKE_PATH "$ENV{LOCALAPPDATA}/tovik/sources" TOVIK_SOURCES)
  else()
    set(TOVIK_SOURCES "$ENV{HOME}/.cache/tovik/sources")
  endif()
endif()

# `tovik_source_dir(VAR NAME)`: VAR is the fetched folder NAME, which must exist.
function(tovik_source_dir var name)
  set(dir ${TOVIK_SOURCES}/${name})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "${dir} is missing: run scripts/fetch-sources first")
  endif()
  set(${var} ${dir} PARENT_SCOPE)
endfunction()

enable_language(C)
function(tovik_third_party target)
  # Their code, their warnings: compiled quietly, included as system headers.
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES C_STANDARD 11)
endfunction()

tovik_source_dir(sqlite_dir sqlite-3.53.2)
add_library(tovik_sqlite STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(tovik_sqlite SYSTEM PUBLIC ${sqlite_dir})
target_compile_definitions(tovik_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0)
target_link_libraries(tovik_sqlite PUBLIC Threads::Threads)
if(NOT WIN32)
  # Kept inside our programs: the desktop program also loads WebKit and
  # libsoup, which must go on using the system's libsqlite3 for their own files.
  target_compile_definitions(tovik_sqlite PRIVATE "SQLITE_API=__attribute__((visibility(\"hidden\")))")
  target_link_libraries(tovik_sqlite PUBLIC m)
endif()
tovik_third_party(tovik_sqlite)
add_library(SQLite::SQLite3 ALIAS tovik_sqlite)
