# ir_xfmr_add_transformer(TARGET RULES FILE [NAME name] [HASHED | DENSE] [COMPILED]
#                         [NOT_OPTIMIZED] [BUILDERS b ...])
#
# Compiles the rule file FILE ahead of time with `xfc emit` at build time and
# adds the generated sources (NAME_generated.h / NAME_generated.cpp, in the
# generated-code form; see xfc/generated.h) to TARGET, which links the
# library. Editing the rule file rebuilds them. NAME defaults to the file's
# base name (non-identifier characters become '_'); HASHED or DENSE forces
# the step table's form; COMPILED also writes specialized C++ for the rules
# (`xfc emit --compiled`: the same results, faster); each of BUILDERS is a user builder @b that TARGET
# defines as NAME_build_b. TARGET links the library and the rule compiler's
# library (ir_xfmr::xfc, for xfc::transformer::adopt and the other host
# helpers of xfc/generated.h). The generated sources are compiled optimized
# (-O2, /O2 with MSVC) whatever the build type, since the records and
# compiled rules are the hot path of every evaluation; NOT_OPTIMIZED leaves
# them to the build type's flags.
#
#   find_package(ir_xfmr REQUIRED)
#   add_executable(app main.cpp)
#   ir_xfmr_add_transformer(app RULES peano.xfr)     # #include "peano_generated.h"
function(ir_xfmr_add_transformer target)
    cmake_parse_arguments(PARSE_ARGV 1 XF "HASHED;DENSE;COMPILED;NOT_OPTIMIZED" "RULES;NAME" "BUILDERS")
    if(NOT XF_RULES)
        message(FATAL_ERROR "ir_xfmr_add_transformer(${target}): RULES FILE is missing")
    endif()
    if(XF_HASHED AND XF_DENSE)
        message(FATAL_ERROR "ir_xfmr_add_transformer(${target}): HASHED and DENSE exclude each other")
    endif()
    get_filename_component(rules "${XF_RULES}" ABSOLUTE)
    if(NOT XF_NAME)
        get_filename_component(XF_NAME "${rules}" NAME_WE)
        string(MAKE_C_IDENTIFIER "${XF_NAME}" XF_NAME)
    endif()
    if(TARGET xfc_tool)
        set(tool xfc_tool) # in the project's own tree
    elseif(TARGET ir_xfmr::xfc_tool)
        set(tool ir_xfmr::xfc_tool)
    else()
        message(FATAL_ERROR "ir_xfmr_add_transformer(${target}): the xfc program is not known")
    endif()
    set(flags "")
    if(XF_HASHED)
        list(APPEND flags --hashed)
    elseif(XF_DENSE)
        list(APPEND flags --dense)
    endif()
    if(XF_COMPILED)
        list(APPEND flags --compiled)
    endif()
    foreach(builder ${XF_BUILDERS})
        list(APPEND flags --builder ${builder})
    endforeach()
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_xfc")
    set(outputs "${dir}/${XF_NAME}_generated.h" "${dir}/${XF_NAME}_generated.cpp")
    add_custom_command(OUTPUT ${outputs}
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
        COMMAND ${tool} emit "${rules}" --name ${XF_NAME} -o "${dir}" ${flags}
        DEPENDS "${rules}" ${tool}
        COMMENT "xfc: compiling ${XF_RULES} into ${XF_NAME}_generated.cpp"
        VERBATIM)
    target_sources(${target} PRIVATE ${outputs})
    target_include_directories(${target} PRIVATE "${dir}")
    if(NOT XF_NOT_OPTIMIZED)
        # Appended after the build type's flags, so that the last -O wins.
        set_source_files_properties("${dir}/${XF_NAME}_generated.cpp" PROPERTIES COMPILE_OPTIONS
            "$<IF:$<CXX_COMPILER_ID:MSVC>,/O2,-O2>")
    endif()
    if(TARGET ir_xfmr)
        target_link_libraries(${target} PRIVATE ir_xfmr xfc)
    else()
        target_link_libraries(${target} PRIVATE ir_xfmr::ir_xfmr ir_xfmr::xfc)
    endif()
endfunction()
