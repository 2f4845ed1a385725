# What a build reports about itself: the git revision and the compiler. The revision is taken
# when CMake configures the build; a packager building from a copy without .git passes
# -DTARNWICK_GIT_REVISION=<rev>, and a tree with neither reports "unknown".
set(TARNWICK_GIT_REVISION "" CACHE STRING "The git revision to report (default: ask git)")
if(TARNWICK_GIT_REVISION)
  set(TARNWICK_REVISION "${TARNWICK_GIT_REVISION}")
else()
  execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE TARNWICK_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE tarnwick_revision_result)
  if(NOT tarnwick_revision_result EQUAL 0 OR TARNWICK_REVISION STREQUAL "")
    set(TARNWICK_REVISION "unknown")
  endif()
endif()
set(TARNWICK_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")

# tarnwick_build_info(<source>...): gives only these files TARNWICK_REVISION and
# TARNWICK_COMPILER, so a new revision rebuilds them and nothing else.
function(tarnwick_build_info)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS
    "TARNWICK_REVISION=\"${TARNWICK_REVISION}\"" "TARNWICK_COMPILER=\"${TARNWICK_COMPILER}\"")
endfunction()
