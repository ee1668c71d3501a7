# Read by cpack for each generator. Without dpkg-shlibdeps the DEB generator
# would build a package with no Depends at all, which installs and then fails
# to start; stop with the reason instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  cmake_policy(PUSH)
  # Only a program that can run counts as found.
  cmake_policy(SET CMP0109 NEW)
  find_program(VELMO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  cmake_policy(POP)
  if(NOT VELMO_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: the package's Depends come from it. "
      "Install dpkg-dev (scripts/deps.sh does) and run cpack again.")
  endif()
endif()
