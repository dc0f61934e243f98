# quill_set_warnings(<target>): the project's warning set, as errors with QUILLMARSHAL_WERROR.
function(quill_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUILLMARSHAL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
