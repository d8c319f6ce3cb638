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

configure_file(${PROJECT_SOURCE_DIR}/cmake/TarvexCom.pc.in ${PROJECT_BINARY_DIR}/TarvexCom.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/TarvexCom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The three libraries find each other beside themselves once installed.
foreach(lib Tamrin Linkage TarvexCom)
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "SHARED_LIBRARY")
        set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
endforeach()
