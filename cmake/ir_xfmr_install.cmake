# Installation: the public headers, the three shared libraries, a CMake
# package (find_package(ir_xfmr) gives the imported target ir_xfmr::ir_xfmr,
# which brings ir_xfmr::k_ir and ir_xfmr::ut along), a pkg-config file, and
# the documentation with the example sources.
include(CMakePackageConfigHelpers)

set(IR_XFMR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ir_xfmr)

install(TARGETS ir_xfmr k_ir ut EXPORT ir_xfmr_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ir_xfmr
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/libut/include/ut
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/k_ir/include/k_ir
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

install(EXPORT ir_xfmr_targets NAMESPACE ir_xfmr:: FILE ir_xfmrTargets.cmake
    DESTINATION ${IR_XFMR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ir_xfmrConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ir_xfmrConfig.cmake INSTALL_DESTINATION ${IR_XFMR_CMAKE_DIR})
# Before 1.0 a minor version may change the records.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ir_xfmrConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ir_xfmrConfig.cmake
    ${PROJECT_BINARY_DIR}/ir_xfmrConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/ir_xfmr_transformer.cmake DESTINATION ${IR_XFMR_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so that the tree
# may be installed under any prefix (cmake --install --prefix).
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(IR_XFMR_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
    file(RELATIVE_PATH IR_XFMR_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" IR_XFMR_PC_TO_PREFIX "${IR_XFMR_PC_TO_PREFIX}")
    set(IR_XFMR_PC_PREFIX "\${pcfiledir}/${IR_XFMR_PC_TO_PREFIX}")
endif()
# The rpath in Libs lets a consumer's program find the libraries without
# LD_LIBRARY_PATH; ir_xfmr-xfc adds the rule compiler's library.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ir_xfmr.pc.in ${PROJECT_BINARY_DIR}/ir_xfmr.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ir_xfmr-xfc.pc.in ${PROJECT_BINARY_DIR}/ir_xfmr-xfc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ir_xfmr.pc ${PROJECT_BINARY_DIR}/ir_xfmr-xfc.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The documentation, and the sources of the examples that it walks through
# (the hand-written transformers, the rule files, xfmr), for reading:
# share/doc/ir_xfmr/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.xfr")
