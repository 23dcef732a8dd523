# The tools that run during the build (the icon outlines, the tray icon's painter, the rule-set
# compiler) must run on the build machine. A cross build (the Windows build made on Linux) takes
# them from a build of this project for the build machine instead of building its own.
set(TORVEX_HOST_BUILD "" CACHE PATH "A build of this project for the build machine (cross builds run its tools)")

# torvex_build_tool(NAME PATH): in a cross build, NAME is the tool at PATH inside TORVEX_HOST_BUILD;
# returns TRUE in NAME_IMPORTED so that the caller skips building it.
function(torvex_build_tool name path)
    if(NOT CMAKE_CROSSCOMPILING)
        set(${name}_IMPORTED FALSE PARENT_SCOPE)
        return()
    endif()
    if(NOT TORVEX_HOST_BUILD)
        message(FATAL_ERROR "A cross build runs ${path} of a build for this machine: set TORVEX_HOST_BUILD")
    endif()
    add_executable(${name} IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${TORVEX_HOST_BUILD}/${path}")
    set(${name}_IMPORTED TRUE PARENT_SCOPE)
endfunction()
