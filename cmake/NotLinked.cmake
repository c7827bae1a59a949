# cmake -DPROGRAM=<file> -DLIBRARIES=<regex> -P NotLinked.cmake
# Fails when PROGRAM loads, itself or through another shared object, a library
# whose file name matches LIBRARIES.
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${PROGRAM}
  RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR unfound)
foreach(library IN LISTS found unfound)
  get_filename_component(name ${library} NAME)
  if(name MATCHES "${LIBRARIES}")
    message(FATAL_ERROR "${PROGRAM} loads ${name}")
  endif()
endforeach()
