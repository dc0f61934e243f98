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

# The flags that instrument every target, for programs built outside this build against it
# (tests/package); empty without QUILLMARSHAL_SANITIZE.
set(QUILLMARSHAL_SANITIZE_COMPILE_FLAGS "")
set(QUILLMARSHAL_SANITIZE_LINK_FLAGS "")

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
set(QUILLMARSHAL_SANITIZE_COMPILE_FLAGS ${quill_compile_flags})
set(QUILLMARSHAL_SANITIZE_LINK_FLAGS ${quill_link_flags})

# The sanitizers' run-time options, the only place they are set: the first report aborts the
# program, leaks are reported, and AddressSanitizer checks returns from stack frames, string
# arguments and the order of static initialisation too (not in the fuzzer build). CTest sets
# them for every test of the build unless the environment names them already; scripts that run
# the programs themselves (scripts/ci-fuzz.sh) source sanitizer-options.sh of the build.
set(quill_ctest_lines "")
set(quill_shell_lines "")
macro(quill_runtime_options name value)
  string(APPEND quill_ctest_lines
    "if(NOT DEFINED ENV{${name}})\n  set(ENV{${name}} \"${value}\")\nendif()\n")
  string(APPEND quill_shell_lines "export ${name}=\"\${${name}:-${value}}\"\n")
endmacro()
if(QUILLMARSHAL_SANITIZE STREQUAL "thread")
  quill_runtime_options(TSAN_OPTIONS "halt_on_error=1:abort_on_error=1:second_deadlock_stack=1")
else()
  set(quill_address_options "halt_on_error=1:abort_on_error=1:detect_leaks=1")
  if(QUILLMARSHAL_SANITIZE STREQUAL "address")
    string(APPEND quill_address_options
      ":detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1")
  endif()
  quill_runtime_options(ASAN_OPTIONS "${quill_address_options}")
  quill_runtime_options(UBSAN_OPTIONS "print_stacktrace=1:halt_on_error=1")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/SanitizerOptions.cmake "${quill_ctest_lines}")
file(WRITE ${PROJECT_BINARY_DIR}/sanitizer-options.sh "${quill_shell_lines}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  TEST_INCLUDE_FILES ${PROJECT_BINARY_DIR}/SanitizerOptions.cmake)
