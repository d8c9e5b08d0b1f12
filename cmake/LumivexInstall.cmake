# Installation of the SDK: the library with its runtime neighbours, the public
# C headers, the tools, pkg-config and CMake package files, and the folders of
# a distribution directory (ini files and models are added by the distributor).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed library finds the runtimes copied beside it, wherever the tree
# is moved; the tools find the library in ../lib.
set_target_properties(lumivex PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(stencil_forge lumivex_detect PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
target_include_directories(lumivex INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS lumivex EXPORT LumivexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development)
install(DIRECTORY include/lumivex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
# ONNX Runtime under the name the loader opens, TensorFlow Lite under its SONAME.
install(FILES "${LUMIVEX_ORT_RUNTIME}" DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RENAME libonnxruntime.so COMPONENT runtime)
file(REAL_PATH "${LUMIVEX_TFLITE_LIBRARY}" _lumivex_tflite_real)
get_filename_component(_lumivex_tflite_name "${_lumivex_tflite_real}" NAME)
install(FILES "${_lumivex_tflite_real}" DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RENAME "${_lumivex_tflite_name}" COMPONENT runtime)
install(TARGETS stencil_forge lumivex_detect
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# Distribution directory layout: the configuration directory a service is
# made from (conf/lumivex, whose ../../ is the data root, the tree itself)
# and the models' folder under the data root.
install(DIRECTORY DESTINATION conf/lumivex COMPONENT runtime)
install(DIRECTORY DESTINATION share/processing_block COMPONENT runtime)

# pkg-config: only liblumivex is needed to link dynamically.
configure_file(cmake/lumivex.pc.in "${CMAKE_CURRENT_BINARY_DIR}/lumivex.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/lumivex.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# CMake package: find_package(Lumivex 3.26) gives Lumivex::lumivex.
set(LUMIVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lumivex)
install(EXPORT LumivexTargets NAMESPACE Lumivex:: DESTINATION ${LUMIVEX_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/LumivexConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/LumivexConfig.cmake"
  INSTALL_DESTINATION ${LUMIVEX_CMAKE_DIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/LumivexConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/LumivexConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/LumivexConfigVersion.cmake"
  DESTINATION ${LUMIVEX_CMAKE_DIR} COMPONENT development)

# Debian package of the same tree (cpack -G DEB in the build folder). The tree
# keeps its layout under /opt/lumivex: the runtimes beside the library and the
# distribution folders stay together. The Debian runtime packages the library
# and the tools link are found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME lumivex)
set(CPACK_PACKAGE_VENDOR "Lumivex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumivex face-analysis SDK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/lumivex)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lumivex developers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "/opt/lumivex/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
