# Fails when PROGRAM needs libstdc++ or libgcc_s at run time: the libraries
# named in its dynamic section, as READELF (any GNU readelf reads any
# architecture's ELF) lists them. Without READELF it says SKIPPED.
#   cmake -DREADELF=readelf -DPROGRAM=build/daemon/quaylink -P no_cxx_runtime.cmake
if(NOT READELF)
  message("SKIPPED: no readelf to read ${PROGRAM} with")
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${READELF} -d ${PROGRAM}
                OUTPUT_VARIABLE dynamic ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed (${status}): ${problem}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]\n]*)\\]$" "\\1" library "${entry}")
  list(APPEND needed ${library})
endforeach()
# A program always needs the C library: none found means the listing was
# not understood, not that nothing is needed.
if(NOT needed MATCHES "(^|;)libc\\.so")
  message(FATAL_ERROR "No C library among the needed libraries of ${PROGRAM}:\n${dynamic}")
endif()
message("${PROGRAM} needs: ${needed}")
foreach(library IN LISTS needed)
  if(library MATCHES "^lib(stdc\\+\\+|gcc_s)\\.")
    message(FATAL_ERROR "${PROGRAM} needs ${library}: something brought the C++ runtime back "
                        "(nm -D --undefined-only ${PROGRAM} | c++filt shows what)")
  endif()
endforeach()
