# OpenVDB ships its find module (FindOpenVDB.cmake) in the library folder of
# the platform (lib/<multiarch>/cmake/OpenVDB on Debian). Look for it once, for
# every architecture, and let find_package(OpenVDB) use it.
find_path(EMBERON_OPENVDB_MODULE_DIR FindOpenVDB.cmake
  PATHS ${CMAKE_SYSTEM_PREFIX_PATH}
  PATH_SUFFIXES lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/OpenVDB lib64/cmake/OpenVDB lib/cmake/OpenVDB
  NO_DEFAULT_PATH)
if(EMBERON_OPENVDB_MODULE_DIR)
  list(APPEND CMAKE_MODULE_PATH ${EMBERON_OPENVDB_MODULE_DIR})
endif()
