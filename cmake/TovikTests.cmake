# tovik_gtest(<target> <source> [LABELS ...] [LIBRARIES ...] [INCLUDES ...])
# One GoogleTest executable, its tests discovered when CTest runs, every test
# carrying all the labels given.
if(CMAKE_CROSSCOMPILING)
  # Debian's GoogleTest sources, built by the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(tovik_gtest target source)
  cmake_parse_arguments(ARG "" "" "LABELS;LIBRARIES;INCLUDES" ${ARGN})
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main GTest::gmock)
  # Listing the tests under wine may first have to start its server.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # Labels are set once the tests are known: a list passed through the
  # discovery's PROPERTIES loses all but its first item.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
