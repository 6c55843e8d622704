# Run by CPack after it has built the packages (CPACK_POST_BUILD_SCRIPTS). CPack puts an ldconfig
# call into generated postinst and postrm scripts of a package with a shared library in /usr/lib;
# Debian wants the ldconfig trigger instead. This puts it in their place: the package is unpacked
# with its control data, the scripts are replaced by a "triggers" file that activates ldconfig,
# and the package is built anew with root as the owner.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  if(NOT name MATCHES "^libpevra-session0_.*\\.deb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} RESULT_VARIABLE unpacked)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${package}
    RESULT_VARIABLE built OUTPUT_QUIET)
  if(NOT unpacked EQUAL 0 OR NOT built EQUAL 0)
    message(FATAL_ERROR "could not put the ldconfig trigger into ${package}")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
