# Packages of a cross build (cmake/toolchain-armhf.cmake) carry the target's
# architecture, and their Depends come from the target root's libraries and
# dpkg database: CPack's own dpkg-shlibdeps call would look at the build
# machine's libraries, which are of the wrong architecture.
if(NOT CMAKE_CROSSCOMPILING OR NOT VELMO_CROSS_DEB_ARCH OR NOT CMAKE_SYSROOT)
  return()
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELMO_CROSS_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Run by cpack before it packs: computes Depends from the built binaries.
set(_script ${CMAKE_BINARY_DIR}/cross-cpack.cmake)
file(GENERATE OUTPUT ${_script} CONTENT "
if(NOT CPACK_GENERATOR STREQUAL \"DEB\")
  return()
endif()
set(_root \"${CMAKE_SYSROOT}\")
set(_work \"${CMAKE_BINARY_DIR}/cross-shlibdeps\")
file(REMOVE_RECURSE \${_work})
file(MAKE_DIRECTORY \${_work}/debian \${_work}/admin/info \${_work}/admin/updates)
file(WRITE \${_work}/debian/control \"Source: velmo\\n\\nPackage: velmo\\nArchitecture: any\\n\")
# The root's database names files by their place inside the root; seen
# from here they lie under it. The root has a merged /usr, so a library
# listed under /lib is found under /usr/lib as well, and the other way.
file(COPY \${_root}/var/lib/dpkg/status \${_root}/var/lib/dpkg/arch DESTINATION \${_work}/admin)
file(GLOB _info \${_root}/var/lib/dpkg/info/*)
foreach(f \${_info})
  get_filename_component(n \${f} NAME)
  if(n MATCHES \"[.]list$\")
    file(STRINGS \${f} _lines)
    set(_l \"\")
    foreach(p IN LISTS _lines)
      string(APPEND _l \"\${_root}\${p}\\n\")
      if(p MATCHES \"^/(lib|bin|sbin)/\")
        string(APPEND _l \"\${_root}/usr\${p}\\n\")
      elseif(p MATCHES \"^/usr/(lib|bin|sbin)/\")
        string(SUBSTRING \"\${p}\" 4 -1 _short)
        string(APPEND _l \"\${_root}\${_short}\\n\")
      endif()
    endforeach()
    file(WRITE \${_work}/admin/info/\${n} \"\${_l}\")
  elseif(n MATCHES \"[.](shlibs|symbols)$\" OR n STREQUAL \"format\")
    file(COPY \${f} DESTINATION \${_work}/admin/info)
  endif()
endforeach()
execute_process(
  COMMAND \${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${VELMO_CROSS_DEB_ARCH} DEB_HOST_MULTIARCH=${VELMO_CROSS_TRIPLET}
          DEB_HOST_GNU_TYPE=${VELMO_CROSS_TRIPLET}
    dpkg-shlibdeps -O --admindir=\${_work}/admin
      -l\${_root}/lib/${VELMO_CROSS_TRIPLET} -l\${_root}/usr/lib/${VELMO_CROSS_TRIPLET}
      -e$<TARGET_FILE:velmo> -e$<TARGET_FILE:velmo-tool> -e$<TARGET_FILE:velmo-tool-extra>
  WORKING_DIRECTORY \${_work}
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _out MATCHES \"shlibs:Depends=([^\\n]*)\")
  message(FATAL_ERROR \"dpkg-shlibdeps against \${_root} failed (\${_rc}): \${_err}\")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${CMAKE_MATCH_1}\")
message(STATUS \"cross package Depends: \${CPACK_DEBIAN_PACKAGE_DEPENDS}\")
")
set(CPACK_PROJECT_CONFIG_FILE ${_script})
