# Warning and sanitizer settings for the project's own targets.

# ordalo_strict(target): warnings are errors on our own code.
function(ordalo_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

if(ORDALO_SANITIZE)
  string(REPLACE "," ";" _ordalo_sanitizers "${ORDALO_SANITIZE}")
  foreach(_s IN LISTS _ordalo_sanitizers)
    if(NOT _s MATCHES "^(address|thread|undefined)$")
      message(FATAL_ERROR "ORDALO_SANITIZE: unknown sanitizer '${_s}'")
    endif()
  endforeach()
  # -O1 with line tables only (-g1, after the build type's -O2 -g): the
  # reports keep their file:line frames, and the sanitized trees, which CI
  # builds on two cores, compile in about half the time.
  set(_ordalo_san_flags "-fsanitize=${ORDALO_SANITIZE}" -fno-omit-frame-pointer -O1 -g1)
  if("undefined" IN_LIST _ordalo_sanitizers)
    list(APPEND _ordalo_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_ordalo_san_flags})
  add_link_options("-fsanitize=${ORDALO_SANITIZE}")
endif()

# Installs lib/pkgconfig/NAME.pc from cmake/NAME.pc.in. The file names the
# prefix the package is installed in, which is only known at install time
# (cmake --install --prefix P): configuring fills in everything else and
# leaves @CMAKE_INSTALL_PREFIX@ for the install step.
function(ordalo_install_pkg_config name)
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(ORDALO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(ORDALO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(ORDALO_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.in @ONLY)
  install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc\" @ONLY)")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
