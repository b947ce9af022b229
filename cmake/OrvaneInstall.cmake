# What `cmake --install` puts under the prefix, and the Debian package (`cpack -G DEB`) of the
# same layout:
#   include/orvane_serial.h
#   lib/libOrvaneSerial64.so                          (Linux)
#   bin/OrvaneSerial<64|32>.dll, lib/libOrvaneSerial<64|32>.dll.a, lib/OrvaneSerial<64|32>.def
#   bin/orvane-term, share/java/orvane-serial.jar    (Linux build, where built)
#   lib/cmake/OrvaneSerial/                           find_package(OrvaneSerial)
#   lib/pkgconfig/orvane-serial.pc                    pkg-config orvane-serial
#   share/doc/orvane-serial/README.md
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSerial)

install(TARGETS orvane_shared EXPORT OrvaneSerialTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvane_serial.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    # Beside the MinGW import library: the .def an MSVC user makes an import .lib from.
    install(FILES ${ORVANE_USER_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET orvane-term)
    # Finds the library beside it wherever the tree is installed.
    file(RELATIVE_PATH ORVANE_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(orvane-term PROPERTIES INSTALL_RPATH "$ORIGIN/${ORVANE_BIN_TO_LIB}")
    install(TARGETS orvane-term RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET orvane_serial_jar)
    get_target_property(ORVANE_JAR_FILE orvane_serial_jar JAR_FILE)
    if(ORVANE_JAR_FILE)
        install(FILES ${ORVANE_JAR_FILE} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
    endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-serial)

# The CMake package: OrvaneSerial::OrvaneSerial, relocatable, with a version file (same major).
install(EXPORT OrvaneSerialTargets NAMESPACE OrvaneSerial::
    DESTINATION ${ORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrvaneSerialConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/OrvaneSerialConfig.cmake
    INSTALL_DESTINATION ${ORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OrvaneSerialConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/OrvaneSerialConfig.cmake
    ${PROJECT_BINARY_DIR}/package/OrvaneSerialConfigVersion.cmake
    DESTINATION ${ORVANE_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the file's own place, so the tree can be moved (and the
# same file serves `cmake --install --prefix` and the Debian package).
file(RELATIVE_PATH ORVANE_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORVANE_PC_TO_PREFIX "${ORVANE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvane-serial.pc.in
    ${PROJECT_BINARY_DIR}/package/orvane-serial.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/orvane-serial.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package, from the Linux build only.
if(NOT WIN32 AND ORVANE_TOP_LEVEL)
    set(CPACK_PACKAGE_NAME orvane-serial)
    set(CPACK_PACKAGE_VENDOR "Orvane Serial")
    set(CPACK_PACKAGE_CONTACT "Orvane Serial developers")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-port library for C, C++ and Java hosts")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "Opens serial ports by name with their line settings, writes bytes to them and hands\n\
over what arrives, through four C functions or the Java class\n\
com.kelmo.comm.OrvaneSerialPort. Ships the shared library, its header, CMake and\n\
pkg-config files, the Java class and the orvane-term terminal.")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # The run-time dependencies are read from the binaries themselves (dpkg-shlibdeps).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-jre-headless | java11-runtime-headless")
    set(CPACK_GENERATOR DEB)
    include(CPack)
endif()
