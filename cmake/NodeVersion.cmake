# The page's build needs Node.js 20 or newer. Debian 12's own nodejs is 18,
# whose npm fails later with a message that does not say why; stop here.
set(tovik_node_minimum 20)
find_program(NODE node)
if(NOT NODE)
  message(FATAL_ERROR "Node.js ${tovik_node_minimum} or newer is needed to build the page and "
    "no 'node' is on PATH: install it from nodejs.org or your distribution's backports")
endif()
execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE tovik_node_version
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tovik_node_status)
string(REGEX REPLACE "^v" "" tovik_node_version "${tovik_node_version}")
if(NOT tovik_node_status EQUAL 0 OR tovik_node_version VERSION_LESS tovik_node_minimum)
  message(FATAL_ERROR "Node.js ${tovik_node_minimum} or newer is needed to build the page; "
    "${NODE} is version '${tovik_node_version}': install Node.js ${tovik_node_minimum} from "
    "nodejs.org or your distribution's backports, first on PATH")
endif()
