# Memory errors planted on small blocks of a heap context (heap_planted.cpp),
# each expected to be reported: by AddressSanitizer in a sanitized build
# with the checked heap (IR_XFMR_HEAP_CHECKS, as the asan preset builds), by
# valgrind's memcheck in any other build (skipped when valgrind or its
# headers are missing).
add_executable(heap_planted ${CMAKE_CURRENT_LIST_DIR}/heap_planted.cpp)
target_link_libraries(heap_planted PRIVATE ut)
ir_xfmr_warnings(heap_planted)

if(IR_XFMR_SANITIZE)
    if(IR_XFMR_HEAP_CHECKS)
        # Each case: its name, then the patterns its report must have.
        set(XF_PLANTED_ASAN
            "overflow|ERROR: AddressSanitizer: heap-buffer-overflow"
            "overflow_in_class|ERROR: AddressSanitizer: heap-buffer-overflow"
            "use_after_release|ERROR: AddressSanitizer: heap-use-after-free"
            "double_release|ERROR: AddressSanitizer: attempting double-free"
            "leak|Direct leak of [0-9]+ byte\\(s\\) in 1 object|leaked in 1 allocation\\(s\\)"
            "clean")
        foreach(entry ${XF_PLANTED_ASAN})
            string(REPLACE "|" ";" patterns "${entry}")
            list(POP_FRONT patterns name)
            add_test(NAME ut_heap_planted_asan_${name}
                COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/asan_planted.sh $<TARGET_FILE:heap_planted>
                    ${name} ${patterns})
            # The asan preset's options, also when ctest runs without it.
            set_tests_properties(ut_heap_planted_asan_${name} PROPERTIES ENVIRONMENT
                "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
        endforeach()
    else()
        message(STATUS "heap_planted: AddressSanitizer's planted tests need IR_XFMR_HEAP_CHECKS=ON "
            "(the asan preset sets it): not registered")
    endif()
else()
    find_program(XF_VALGRIND valgrind)
    if(NOT XF_VALGRIND OR NOT (UT_HAVE_VALGRIND_MEMCHECK_H OR IR_XFMR_HEAP_CHECKS))
        message(STATUS "heap_planted: valgrind or its headers are missing: the planted tests "
            "under valgrind will be skipped")
    endif()
    foreach(name overflow use_after_release double_release leak clean)
        add_test(NAME ut_heap_planted_valgrind_${name}
            COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/valgrind_planted.sh --skip-missing
                $<TARGET_FILE:heap_planted> ${name})
        set_tests_properties(ut_heap_planted_valgrind_${name} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
endif()

# What ut_heap_checks_test expects of the library.
if(TARGET ut_heap_checks_test)
    set(XF_VALGRIND_HEADERS 0)
    if(UT_HAVE_VALGRIND_MEMCHECK_H)
        set(XF_VALGRIND_HEADERS 1)
    endif()
    target_compile_definitions(ut_heap_checks_test PRIVATE
        XF_HEAP_CHECKS=$<BOOL:${IR_XFMR_HEAP_CHECKS}> XF_VALGRIND_HEADERS=${XF_VALGRIND_HEADERS})
endif()
