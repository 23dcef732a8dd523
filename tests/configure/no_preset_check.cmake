# A configure without any preset (what a distribution's own package or a plain `cmake -B build`
# does) must leave the TORVEX_ENDPOINTS override out of the program: nothing in a user's
# environment may send passwords, tokens or update downloads to another host.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=... -DOWN_BUILD=... -P this
# OWN_BUILD is the build running the check, which has the override: the same look must find it
# there, so a check that can no longer see the definition fails instead of passing.

cmake_minimum_required(VERSION 3.25)

function(compile_line_of build out)
    execute_process(COMMAND ${MAKE_PROGRAM} -C ${build} -t commands torvex
                    RESULT_VARIABLE rc OUTPUT_VARIABLE commands ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot list the build commands of ${build}: ${errors}")
    endif()
    string(REPLACE "\n" ";" commands "${commands}")
    set(found "")
    foreach(line IN LISTS commands)
        if(line MATCHES " -c [^ ]*common/build_config\\.cpp")
            set(found "${line}")
        endif()
    endforeach()
    if(found STREQUAL "")
        message(FATAL_ERROR "no compile line for common/build_config.cpp in ${build}")
    endif()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

compile_line_of(${OWN_BUILD} own)
if(NOT own MATCHES "-DTORVEX_ENDPOINTS_OVERRIDE")
    message(FATAL_ERROR "the check cannot see the override even in ${OWN_BUILD}:\n${own}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a configure without a preset failed:\n${output}\n${errors}")
endif()

file(STRINGS ${WORK_DIR}/CMakeCache.txt cached REGEX "^TORVEX_(ENDPOINTS_OVERRIDE|BUILD_TESTS|BUILD_BENCH):")
foreach(expected "TORVEX_ENDPOINTS_OVERRIDE:BOOL=OFF" "TORVEX_BUILD_TESTS:BOOL=OFF" "TORVEX_BUILD_BENCH:BOOL=OFF")
    if(NOT expected IN_LIST cached)
        message(FATAL_ERROR "expected ${expected}; the cache has: ${cached}")
    endif()
endforeach()

compile_line_of(${WORK_DIR} plain)
if(plain MATCHES "TORVEX_ENDPOINTS_OVERRIDE")
    message(FATAL_ERROR "a build without a preset reads TORVEX_ENDPOINTS:\n${plain}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "a configure without a preset leaves the endpoint override out")
