# tovik_gtest(<target> <source> [POSTGRES] [SANITIZERS <sanitizer>...] [LABELS ...]
#             [LIBRARIES ...] [INCLUDES ...])
# One GoogleTest executable, its tests discovered when CTest runs, every test
# carrying all the labels given. POSTGRES: every test needs the PostgreSQL
# server below (the fixture `postgres`) and gets the label `postgres`.
# SANITIZERS: the sanitizer runs the suite joins, each as the label that its
# test preset selects: `address` (label asan) and `thread` (label tsan).
#
# tovik_needs_postgres(<test>...) does the same for tests made with add_test,
# and tovik_sanitizers(<test>... SANITIZERS <sanitizer>...) for SANITIZERS.
if(CMAKE_CROSSCOMPILING)
  # Debian's GoogleTest sources, built by the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# One PostgreSQL server for the whole run (tools/test-postgres), started before
# the first test that needs it and stopped after the last; each test makes its
# own databases, so they run in parallel. The tests read the server's address
# from the file that TOVIK_TEST_POSTGRES names; without PostgreSQL installed
# the start writes none and they skip (fail under CI=true). CTest brings in
# the fixture's two tests whenever it selects a test requiring it, whatever
# labels the selection asks for.
if(NOT WIN32)
  set(tovik_postgres_dir ${CMAKE_BINARY_DIR}/postgres)
  set(TOVIK_TEST_POSTGRES ${tovik_postgres_dir}/address)
  set(tovik_test_postgres ${CMAKE_CURRENT_LIST_DIR}/../tools/test-postgres)
  add_test(NAME postgres_start COMMAND ${tovik_test_postgres} start ${tovik_postgres_dir})
  set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP postgres LABELS postgres
    TIMEOUT 120 SKIP_REGULAR_EXPRESSION "the tests that need it will be skipped")
  add_test(NAME postgres_stop COMMAND ${tovik_test_postgres} stop ${tovik_postgres_dir})
  set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP postgres LABELS postgres
    TIMEOUT 120)
endif()

function(tovik_needs_postgres)
  if(NOT DEFINED TOVIK_TEST_POSTGRES)
    message(FATAL_ERROR "The tests run PostgreSQL off Windows only")
  endif()
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED postgres)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT TOVIK_TEST_POSTGRES=${TOVIK_TEST_POSTGRES})
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS postgres)
endfunction()

# The labels that put a test into the runs of the sanitizers named.
function(tovik_sanitizer_labels out)
  set(labels)
  foreach(sanitizer ${ARGN})
    if(sanitizer STREQUAL "address")
      list(APPEND labels asan)
    elseif(sanitizer STREQUAL "thread")
      list(APPEND labels tsan)
    else()
      message(FATAL_ERROR "No sanitizer run is called ${sanitizer} (address, thread)")
    endif()
  endforeach()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

function(tovik_sanitizers)
  cmake_parse_arguments(ARG "" "" "SANITIZERS" ${ARGN})
  tovik_sanitizer_labels(labels ${ARG_SANITIZERS})
  set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY LABELS ${labels})
endfunction()

function(tovik_gtest target source)
  cmake_parse_arguments(ARG "POSTGRES" "" "SANITIZERS;LABELS;LIBRARIES;INCLUDES" ${ARGN})
  tovik_sanitizer_labels(sanitizer_labels ${ARG_SANITIZERS})
  list(APPEND ARG_LABELS ${sanitizer_labels})
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main GTest::gmock)
  # Listing the tests under wine may first have to start its server.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # Properties are set once the tests are known: a list passed through the
  # discovery's PROPERTIES loses all but its first item.
  set(properties "")
  if(ARG_POSTGRES)
    if(NOT DEFINED TOVIK_TEST_POSTGRES)
      message(FATAL_ERROR "${target}: the tests run PostgreSQL off Windows only")
    endif()
    list(APPEND ARG_LABELS postgres)
    if(TARGET tovik_store_postgres)
      target_link_libraries(${target} PRIVATE tovik_store_postgres)
    endif()
    string(APPEND properties " FIXTURES_REQUIRED postgres"
      " ENVIRONMENT \"TOVIK_TEST_POSTGRES=${TOVIK_TEST_POSTGRES}\"")
  endif()
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
