# What `cmake --install` puts in place: libvorn.so with the counter library
# beside it, the header, a CMake package (find_package(libvorn) gives the
# imported target libvorn::vorn), a pkg-config file, and the Python module.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# libvorn.so opens the counter library from its own directory.
set_target_properties(vorn PROPERTIES INSTALL_RPATH "$ORIGIN" EXPORT_NAME vorn)
install(TARGETS vorn EXPORT libvornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vorn_ioreport LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/libvorn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/libvorn)
install(EXPORT libvornTargets NAMESPACE libvorn:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libvornConfig.cmake.in
  ${CMAKE_BINARY_DIR}/libvornConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/libvornConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/libvornConfig.cmake ${CMAKE_BINARY_DIR}/libvornConfigVersion.cmake
  DESTINATION ${config_dir})

# The pkg-config file finds its prefix from its own place, so that an install
# under another --prefix than the configured one still describes itself.
file(RELATIVE_PATH pc_to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/libvorn.pc.in ${CMAKE_BINARY_DIR}/libvorn.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libvorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python module goes to the interpreter's site directory taken relative to
# the interpreter's own prefix (/usr/local/lib/python3.11/dist-packages for
# Debian's /usr/bin/python3 under the default prefix /usr/local), or where
# VORN_PYTHON_INSTALL_DIR says. It finds libvorn.so through a relative run path.
if(TARGET vorn_python)
  if(NOT DEFINED VORN_PYTHON_INSTALL_DIR)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
      "import os, sysconfig; print(os.path.relpath(sysconfig.get_path('platlib'), sysconfig.get_path('data')))"
      OUTPUT_VARIABLE site_dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(VORN_PYTHON_INSTALL_DIR ${site_dir} CACHE STRING
      "Where the vorn module is installed (relative to the install prefix, or absolute)")
  endif()
  if(IS_ABSOLUTE ${VORN_PYTHON_INSTALL_DIR})
    set(module_rpath ${CMAKE_INSTALL_FULL_LIBDIR})
  else()
    file(RELATIVE_PATH module_to_lib /root/${VORN_PYTHON_INSTALL_DIR} /root/${CMAKE_INSTALL_LIBDIR})
    set(module_rpath "$ORIGIN/${module_to_lib}")
  endif()
  set_target_properties(vorn_python PROPERTIES INSTALL_RPATH "${module_rpath}")
  install(TARGETS vorn_python LIBRARY DESTINATION ${VORN_PYTHON_INSTALL_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/python/vorn.pyi DESTINATION ${VORN_PYTHON_INSTALL_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/python/vorn/onnx.py DESTINATION ${VORN_PYTHON_INSTALL_DIR}/vorn)
endif()
