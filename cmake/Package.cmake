# A Debian package of what cmake/Install.cmake installs: the shared library,
# the headers, the CMake package, the pkg-config file and the licence, and
# the viro-login tool (tools/).
#   cmake --build build && (cd build && cpack -G DEB)
# gives build/viro_<version>_<arch>.deb, installing under /usr.
#
# One package for running and building against the library alike: the
# development files are small and a host app needs them to link anyway.
set(CPACK_PACKAGE_NAME viro)
set(CPACK_PACKAGE_VENDOR ORVEK)
set(CPACK_PACKAGE_CONTACT "VIRO developers <viro@orvek.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The tests' build carries debug information; the package does not.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# CPack puts the summary above it and indents the lines as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VIRO signs users of desktop and command-line apps in to the ORVEK
OpenID Connect provider, keeps the login in the desktop's secure store,
refreshes and revokes tokens and calls the provider's web APIs. Beside it
comes a flat C service library: result codes, HTTP requests, a JSON
tokenizer, PKCS#12 and CMS.

This package holds the shared library, its C and C++ headers, a CMake
package (find_package(viro)), a pkg-config file (viro) and viro-login, a
command-line tool that signs in from a terminal.")
# The libraries it links (libcurl, OpenSSL, the C and C++ runtimes), with the
# versions they need, as dpkg-shlibdeps finds them; it reads the installed
# packages' shlibs files and needs no network.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened only when used, each with a way around its absence: libsecret and
# GLib for making the first collection of a keyring that has none (the
# Secret Service is otherwise reached without them),
# ICU for measuring texts (code points otherwise), xdg-utils to open the
# sign-in (a host's own opener otherwise). ICU is opened under the major
# version the library was built with.
pkg_check_modules(_viro_package_icu QUIET icu-uc)
string(REGEX MATCH "^[0-9]+" _viro_icu_major "${_viro_package_icu_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsecret-1-0, libglib2.0-0, libicu${_viro_icu_major}, xdg-utils")
# A shlibs file for packages that link libviro, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

include(CPack)
