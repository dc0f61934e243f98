# QUILLMARSHAL_SANITIZE instruments every target of the build:
#   address  AddressSanitizer and UndefinedBehaviorSanitizer, without recovery, so the first
#            report ends the program (leak checking is on by default at run time)
#   thread   ThreadSanitizer
#   fuzzer   libFuzzer's coverage, with address and undefined behaviour as above; the fuzz
#            targets link libFuzzer's driver (clang only)
# Empty (the default) builds without instrumentation; the fuzz targets then link a small
# driver that replays the inputs given on the command line.
set(QUILLMARSHAL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address, thread or fuzzer")
set_property(CACHE QUILLMARSHAL_SANITIZE PROPERTY STRINGS "" address thread fuzzer)

# Which driver the fuzz targets link: libFuzzer, or the replaying main of fuzz/.
set(QUILLMARSHAL_FUZZ_ENGINE standalone)

if(QUILLMARSHAL_SANITIZE STREQUAL "")
  return()
endif()

set(quill_undefined_flags -fsanitize=address,undefined -fno-sanitize-recover=all)

if(QUILLMARSHAL_SANITIZE STREQUAL "address")
  set(quill_compile_flags ${quill_undefined_flags})
  set(quill_link_flags ${quill_undefined_flags})
elseif(QUILLMARSHAL_SANITIZE STREQUAL "thread")
  set(quill_compile_flags -fsanitize=thread)
  set(quill_link_flags -fsanitize=thread)
elseif(QUILLMARSHAL_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLMARSHAL_SANITIZE=fuzzer needs clang (libFuzzer), "
                        "not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(quill_compile_flags -fsanitize=fuzzer-no-link ${quill_undefined_flags})
  set(quill_link_flags ${quill_undefined_flags})
  set(QUILLMARSHAL_FUZZ_ENGINE libfuzzer)
else()
  message(FATAL_ERROR "QUILLMARSHAL_SANITIZE must be empty, address, thread or fuzzer, "
                      "not '${QUILLMARSHAL_SANITIZE}'")
endif()

# Reports name the source lines of every frame.
list(APPEND quill_compile_flags -fno-omit-frame-pointer)

# g++ warns under instrumentation where it does not otherwise: a false -Wmaybe-uninitialized
# inside Boost.Spirit with -fsanitize=address, and -Wtsan on Boost.Asio's
# atomic_thread_fence with -fsanitize=thread. Only those two are turned off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(QUILLMARSHAL_SANITIZE STREQUAL "thread")
    list(APPEND quill_compile_flags -Wno-tsan)
  else()
    list(APPEND quill_compile_flags -Wno-maybe-uninitialized)
  endif()
endif()

add_compile_options(${quill_compile_flags})
add_link_options(${quill_link_flags})
