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
  set(_ordalo_san_flags "-fsanitize=${ORDALO_SANITIZE}" -fno-omit-frame-pointer -g)
  if("undefined" IN_LIST _ordalo_sanitizers)
    list(APPEND _ordalo_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_ordalo_san_flags})
  add_link_options("-fsanitize=${ORDALO_SANITIZE}")
endif()
