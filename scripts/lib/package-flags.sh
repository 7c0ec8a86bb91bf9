# Sourced by scripts/build.sh and scripts/package.sh: the compile and link flags of the Debian
# package, as CMake arguments in the array package_flags. Debian's build flags with every hardening
# feature (PIE, RELRO and immediate binding, fortified functions, stack protector). The plain build
# and the package's build use the same, so the package's objects are the plain build's (ccache).
# Without dpkg-buildflags (a machine set up for the demo alone) the array is empty.
package_flags=()
if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  package_flags=(
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  )
fi
