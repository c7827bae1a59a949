# cmake -DEMBED=<tovik-embed> -DWORK=<scratch folder> -P depfile.cmake
# The depfile of an embedded page names every file and folder it read, each
# once and in order, with spaces, '#' and '$' escaped as Ninja reads them.
file(REMOVE_RECURSE ${WORK})
set(page "${WORK}/page one")
file(WRITE "${page}/index.html" "<!doctype html><title>t</title>")
file(WRITE "${page}/assets/main #1.js" "export {};\n")
file(WRITE "${page}/assets/cost$.css" "body{}\n")
execute_process(COMMAND ${EMBED} --depfile ${WORK}/table.cpp.d ${page} ${WORK}/table.cpp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tovik-embed failed: ${status}")
endif()
file(READ ${WORK}/table.cpp.d depfile)
string(REPLACE " " "\\ " work "${WORK}")
set(expected "${work}/table.cpp: \\\n  ${work}/page\\ one \\\n  ${work}/page\\ one/assets \\\n"
  "  ${work}/page\\ one/assets/cost$$.css \\\n  ${work}/page\\ one/assets/main\\ \\#1.js \\\n"
  "  ${work}/page\\ one/index.html\n")
string(JOIN "" expected ${expected})
if(NOT depfile STREQUAL expected)
  message(FATAL_ERROR "The depfile reads\n${depfile}\nnot\n${expected}")
endif()
