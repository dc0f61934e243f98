# Installs the three libraries, their headers, the CMake package (one export set,
# namespace quillmarshal::) and pkg-config files.
include(CMakePackageConfigHelpers)

set(QUILL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillmarshal)

install(TARGETS quillcore quilltransport quillmarshal
  EXPORT quillmarshalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/include/quillmarshal
  ${PROJECT_SOURCE_DIR}/platform/quillcore/include/quillcore
  ${PROJECT_SOURCE_DIR}/platform/quilltransport/include/quilltransport
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/quillmarshal/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmarshal)

# The license (SPDX: BSL-1.0), which the package config and the .pc files name.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT quillmarshalTargets
  NAMESPACE quillmarshal::
  DESTINATION ${QUILL_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quillmarshalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quillmarshalConfig.cmake
  INSTALL_DESTINATION ${QUILL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillmarshalConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quillmarshalConfig.cmake
  ${PROJECT_BINARY_DIR}/quillmarshalConfigVersion.cmake
  DESTINATION ${QUILL_CMAKE_DIR})

# The .pc files locate the prefix from their own directory, so that an install to another
# prefix (cmake --install --prefix, DESTDIR) stays usable.
file(RELATIVE_PATH QUILL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUILL_PC_TO_PREFIX "${QUILL_PC_TO_PREFIX}")
set(QUILL_PC_PREFIX "\${pcfiledir}/${QUILL_PC_TO_PREFIX}")
foreach(library quillcore quilltransport quillmarshal)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${library}.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The installed tool finds the libraries installed beside it, wherever the prefix is.
if(TARGET quillrpc)
  set_target_properties(quillrpc PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
