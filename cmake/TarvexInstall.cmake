# Install the three libraries, the host headers and an exported CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS Tamrin Linkage TarvexCom EXPORT TarvexComTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvexCom)

include(${PROJECT_SOURCE_DIR}/cmake/TarvexHeaders.cmake)
foreach(header IN LISTS TARVEX_INSTALLED_PUBLIC_HEADERS)
    install(FILES ${PROJECT_SOURCE_DIR}/public/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvexCom)
endforeach()
foreach(header IN LISTS TARVEX_INSTALLED_PLATFORM_HEADERS)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/platform/${header}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvexCom/${folder})
endforeach()

install(EXPORT TarvexComTargets NAMESPACE TarvexCom::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvexCom)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TarvexComConfig.cmake.in
    ${PROJECT_BINARY_DIR}/TarvexComConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvexCom)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarvexComConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarvexComConfig.cmake ${PROJECT_BINARY_DIR}/TarvexComConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvexCom)

# The pkg-config file finds its prefix from where it lies (${pcfiledir}), so the installed tree
# works wherever it is installed (cmake --install --prefix) or moved to afterwards.
set(TARVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(TARVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/TarvexCom")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    # A library folder given as an absolute path cannot move with the tree.
    set(TARVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(TARVEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
    file(RELATIVE_PATH pc_to_prefix "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(TARVEX_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(TARVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/TarvexCom")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/TarvexCom.pc.in ${PROJECT_BINARY_DIR}/TarvexCom.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/TarvexCom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The three libraries find each other beside themselves once installed.
foreach(lib Tamrin Linkage TarvexCom)
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "SHARED_LIBRARY")
        set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
endforeach()
