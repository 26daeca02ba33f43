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
foreach(suite xfc_examples_test xfc_fault_test xfc_compile_test)
    if(TARGET ${suite})
        target_compile_definitions(${suite} PRIVATE XF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
endforeach()
