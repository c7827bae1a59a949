# cmake -DWEB=<web folder> -DLISTED=<files> -P PageSources.cmake
# Fails when a file of the page's folder (tracked, or new and not ignored) is
# neither listed in assets/CMakeLists.txt nor a test: the page's build would
# not run again when it changes. Outside a git checkout there is nothing to
# compare with.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND git ls-files --cached --others --exclude-standard
  WORKING_DIRECTORY ${WEB} OUTPUT_VARIABLE files RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0)
  message("${WEB} is not a git checkout: skipped")
  return()
endif()
string(REPLACE "\n" ";" files "${files}")
set(missing)
foreach(file IN LISTS files)
  if(file STREQUAL "" OR file MATCHES "^e2e/" OR file MATCHES "\\.test\\.tsx?$")
    continue()
  endif()
  if(NOT file IN_LIST LISTED)
    list(APPEND missing ${file})
  endif()
endforeach()
set(gone)
foreach(file IN LISTS LISTED)
  if(NOT EXISTS ${WEB}/${file})
    list(APPEND gone ${file})
  endif()
endforeach()
if(missing OR gone)
  list(JOIN missing " " missing)
  list(JOIN gone " " gone)
  message(FATAL_ERROR "The page's files in assets/CMakeLists.txt (page_sources, page_others) "
    "are out of date: add [${missing}], remove [${gone}]")
endif()
