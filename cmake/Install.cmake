# Installs the headers, the shared library, a CMake package (find_package(viro)
# gives viro::viro) and a pkg-config file, with the licence beside them.
#
# The static library is built for our tests only and not installed: it
# exports every internal name, and linking it would need the whole chain of
# private dependencies (libcurl, OpenSSL, libdl, the C++ runtime) spelled out
# for every consumer. libsecret, GLib and ICU are opened at run time, so only
# their headers are needed to build.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/viro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS viro EXPORT viroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT viroTargets NAMESPACE viro:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/viro)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/viroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/viroConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/viro)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/viroConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/viroConfig.cmake ${PROJECT_BINARY_DIR}/viroConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/viro)

# Relative to the .pc file, so the package can be moved or installed with
# --prefix after configuring.
file(RELATIVE_PATH VIRO_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/viro.pc.in ${PROJECT_BINARY_DIR}/viro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/viro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/viro)
