# Read by cpack for each package it makes: the components that package
# installs, as deploy/CMakeLists.txt lists them.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KELVORA_DEB_PROJECTS}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KELVORA_RPM_PROJECTS}")
endif()
