# Tests of the examples and of xfmr, beyond the per-file GoogleTest suites.

# The example transformers' suites link the examples over the component
# archives, as the other core_ suites link the components.
foreach(suite core_peano_test core_peano_counts_test core_arith_test core_fault_sweep_test
        core_deep_terms_test)
    if(TARGET ${suite} AND TARGET xf_examples_static)
        target_link_libraries(${suite} PRIVATE xf_examples_static)
    endif()
endforeach()

if(TARGET xfmr)
    # Golden tests: tests/golden/NAME.in is run through xfmr (its first line,
    # when it starts with "#!", gives the arguments, @IN@ standing for the
    # file itself; standard input is the file too), and the whole standard
    # output, standard error and exit status are compared with NAME.out,
    # NAME.err and NAME.status beside it.
    file(GLOB XF_GOLDEN_INPUTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/golden/*.in)
    foreach(input ${XF_GOLDEN_INPUTS})
        get_filename_component(name ${input} NAME_WE)
        add_test(NAME golden_${name}
            COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/golden/run_golden.sh
                $<TARGET_FILE:xfmr> ${CMAKE_CURRENT_SOURCE_DIR}/golden ${name})
    endforeach()

    # Deep terms on xfmr's default stack: a Peano numeral of depth 100,000
    # and the sum of two of them.
    add_test(NAME xfmr_deep_numerals
        COMMAND ${CMAKE_COMMAND} -DXFMR=$<TARGET_FILE:xfmr>
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/xfmr_deep -DDEPTH=100000
            -P ${CMAKE_CURRENT_SOURCE_DIR}/xfmr_deep.cmake)

    # Inputs made on the fly, too long for golden files: 70,000 lines of new
    # types, a line with more type constructors than the IR holds, a line of
    # 64 MiB.
    add_test(NAME xfmr_streams
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/xfmr_streams.sh $<TARGET_FILE:xfmr>)

    # Standard output to a full device or closed: exit status 2 and the reason.
    add_test(NAME xfmr_output_errors
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/golden/output_errors.sh $<TARGET_FILE:xfmr>)
endif()

# Install the tree into a scratch prefix, then build and run a small consumer
# against it with find_package and with pkg-config.
if(TARGET ir_xfmr)
    set(XF_CONSUMER_FLAGS "")
    if(IR_XFMR_SANITIZE)
        set(XF_CONSUMER_FLAGS "-fsanitize=address,undefined")
    endif()
    add_test(NAME install_consumer
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer/run.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/install_consumer
            ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer ${CMAKE_COMMAND} "${XF_CONSUMER_FLAGS}"
            ${CMAKE_BUILD_TYPE})
    set_tests_properties(install_consumer PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()

# The rule compiler's suites that also run the hand-written examples (over the
# shared library, as libxfc does).
foreach(suite xfc_check_test xfc_examples_test)
    if(TARGET ${suite} AND TARGET xf_examples)
        target_link_libraries(${suite} PRIVATE xf_examples)
    endif()
endforeach()
# The rule compiler's suites read the project's rule files.
foreach(suite xfc_examples_test xfc_fault_test xfc_compile_test xfc_maude_test xfc_bench_rules_test)
    if(TARGET ${suite})
        target_compile_definitions(${suite} PRIVATE XF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
endforeach()

# Every rule file of the project compiled ahead of time into
# xfc_emitted_test (through ir_xfmr_add_transformer, as users compile theirs),
# beside a list of their tables, so that the test can compare each with the
# same file compiled at run time. Each is emitted twice, as records and with
# compiled rules (COMPILED); arith also with a hashed table.
if(TARGET xfc_emitted_test AND COMMAND ir_xfmr_add_transformer)
    file(GLOB_RECURSE XF_RULE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.xfr
        ${PROJECT_SOURCE_DIR}/bench/rules/*.xfr)
    set(XF_EMITTED_DECLARATIONS "")
    set(XF_EMITTED_ENTRIES "")
    set(XF_EMITTED_FORMS "")
    foreach(rules ${XF_RULE_FILES})
        get_filename_component(base ${rules} NAME_WE)
        string(MAKE_C_IDENTIFIER "${base}" base)
        if(rules MATCHES "/bench/rules/")
            set(base "bench_${base}")
        endif()
        list(APPEND XF_EMITTED_FORMS "${base}|${rules}|" "${base}_compiled|${rules}|COMPILED")
        if(base STREQUAL "arith")
            list(APPEND XF_EMITTED_FORMS "${base}_hashed|${rules}|HASHED"
                "${base}_hashed_compiled|${rules}|HASHED+COMPILED")
        endif()
    endforeach()
    foreach(form ${XF_EMITTED_FORMS})
        string(REPLACE "|" ";" parts "${form}")
        list(GET parts 0 name)
        list(GET parts 1 rules)
        list(LENGTH parts count)
        set(option "")
        if(count GREATER 2)
            list(GET parts 2 option)
            string(REPLACE "+" ";" option "${option}")
        endif()
        ir_xfmr_add_transformer(xfc_emitted_test RULES ${rules} NAME emitted_${name} ${option})
        string(APPEND XF_EMITTED_DECLARATIONS "extern const xfc_generated_tables emitted_${name}_tables;\n")
        string(APPEND XF_EMITTED_ENTRIES "    {\"${rules}\", &emitted_${name}_tables},\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/xfc_emitted_forms.cpp CONTENT
"// Generated by tests/extra.cmake: every rule file and the tables of its emitted form.
#include \"xfc_emitted_forms.h\"

${XF_EMITTED_DECLARATIONS}
const emitted_form emitted_forms[] = {
${XF_EMITTED_ENTRIES}};
const size_t emitted_form_count = sizeof emitted_forms / sizeof emitted_forms[0];
")
    target_sources(xfc_emitted_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/xfc_emitted_forms.cpp)
    target_compile_definitions(xfc_emitted_test PRIVATE XF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_include_directories(xfc_emitted_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/bench/rules)
endif()

# A rule file with a builder of the host's, emitted as records and with
# compiled rules into xfc_user_builders_test, which defines the builder.
if(TARGET xfc_user_builders_test AND COMMAND ir_xfmr_add_transformer)
    set(XF_USER_BUILDER_RULES ${CMAKE_CURRENT_SOURCE_DIR}/rules/user_builders.xfr)
    ir_xfmr_add_transformer(xfc_user_builders_test RULES ${XF_USER_BUILDER_RULES} NAME ub_records
        BUILDERS mk)
    ir_xfmr_add_transformer(xfc_user_builders_test RULES ${XF_USER_BUILDER_RULES} NAME ub_compiled
        COMPILED BUILDERS mk)
    target_compile_definitions(xfc_user_builders_test PRIVATE
        XF_USER_BUILDER_RULES="${XF_USER_BUILDER_RULES}")
endif()

# xfmr's own suites (tests/xfmr_*_test.cpp) link its driver, over the shared
# library as xfmr does.
file(GLOB XF_XFMR_SUITES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/xfmr_*_test.cpp)
foreach(source ${XF_XFMR_SUITES})
    get_filename_component(suite ${source} NAME_WE)
    if(TARGET ${suite} AND TARGET xfmr_driver)
        target_link_libraries(${suite} PRIVATE xfmr_driver)
    endif()
endforeach()

# The prompt through a pseudo-terminal: xfmr itself runs, with or without a
# line editor as it was built.
if(TARGET xfmr_prompt_test AND TARGET xfmr)
    target_compile_definitions(xfmr_prompt_test PRIVATE XFMR_PROGRAM="$<TARGET_FILE:xfmr>")
    if(XFMR_LINE_EDITING)
        target_compile_definitions(xfmr_prompt_test PRIVATE XFMR_LINE_EDITING=1)
    endif()
    find_library(XF_UTIL_LIBRARY util)
    if(XF_UTIL_LIBRARY)
        target_link_libraries(xfmr_prompt_test PRIVATE ${XF_UTIL_LIBRARY})
    endif()
    add_dependencies(xfmr_prompt_test xfmr)
endif()

# Graphviz's dot draws what xfmr --dot writes (skipped without graphviz).
if(TARGET xfmr)
    add_test(NAME xfmr_dot_svg
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/xfmr_dot_svg.sh $<TARGET_FILE:xfmr>
            ${CMAKE_CURRENT_SOURCE_DIR}/golden)
    set_tests_properties(xfmr_dot_svg PROPERTIES SKIP_RETURN_CODE 77)
endif()

# Memory errors planted on the heap's small blocks, for AddressSanitizer or
# valgrind to report.
include(${CMAKE_CURRENT_SOURCE_DIR}/heap_planted/heap_planted.cmake)
