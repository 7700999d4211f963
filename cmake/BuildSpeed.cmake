# What keeps a clean build within reach of a two-core machine.
#
# - ccache serves repeated builds when it is installed (never required).
# - agent_unity(<target>) compiles a target's files in batches.
# - agent_test_code(<target>) compiles test code for debugging, not for speed:
#   -Og keeps it debuggable and costs a fraction of -O2 on GoogleTest's macros.
# - Debug info without variable-tracking assignments everywhere: the tracking
#   pass is a large share of compile time at -O2 and buys only better locals in
#   a debugger on optimised code.
#
# Include it before any target is made: the launcher is read when a target is
# created.

find_program(AGENT_CCACHE ccache)
if(AGENT_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${AGENT_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-var-tracking-assignments)
endif()

option(AGENT_UNITY "Compile each area's files in batches (unity build)" ON)

# Batches of a target's files compiled as one translation unit: the project's
# headers (nlohmann/json, GoogleTest, Boost.Beast, pybind11) are parsed and
# their templates instantiated once a batch rather than once a file, which is
# most of what a file costs here. Names in a file's anonymous namespace must
# therefore be unique within its area; ALONE lists the files that keep
# their own translation unit on purpose.
function(agent_unity target)
  cmake_parse_arguments(arg "" "" "ALONE" ${ARGN})
  if(NOT AGENT_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A batch includes its files, so GCC takes their anonymous-namespace types
  # for a header's and warns of what is fine in a source file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(arg_ALONE)
    set_source_files_properties(${arg_ALONE} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

function(agent_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()
