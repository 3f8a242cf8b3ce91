# Read by cpack for each package it makes: the components that package
# installs, as deploy/CMakeLists.txt lists them.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KELVORA_DEB_PROJECTS}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KELVORA_RPM_PROJECTS}")
endif()
# The .deb and the RPM hold the settings file at its absolute place, so they
# are staged under DESTDIR, never on this machine.
if(CPACK_GENERATOR STREQUAL "DEB" OR CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX "${CPACK_KELVORA_PACKAGE_PREFIX}")
endif()
