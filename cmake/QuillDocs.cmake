# The target `docs`: the API reference of the public headers, made with Doxygen into
# <build>/docs/html. Defined only when Doxygen is found (scripts/install-deps.sh docs), and never
# part of `all`. Any Doxygen warning fails the target.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()

set(QUILLMARSHAL_DOXYGEN_OUTPUT ${PROJECT_BINARY_DIR}/docs)
set(quill_doc_dirs
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/platform/quillcore/include
  ${PROJECT_SOURCE_DIR}/platform/quilltransport/include)
# Headers that the build generates (the version header) sit in the build tree's include dir.
if(EXISTS ${PROJECT_BINARY_DIR}/include)
  list(APPEND quill_doc_dirs ${PROJECT_BINARY_DIR}/include)
endif()
list(JOIN quill_doc_dirs " " QUILLMARSHAL_DOXYGEN_INPUT)
set(QUILLMARSHAL_DOXYGEN_STRIP ${QUILLMARSHAL_DOXYGEN_INPUT})
set(QUILLMARSHAL_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
# Without Python the examples in the comments read as running text.
find_package(Python3 QUIET COMPONENTS Interpreter)
set(QUILLMARSHAL_DOXYGEN_FILTER "")
if(Python3_Interpreter_FOUND)
  set(QUILLMARSHAL_DOXYGEN_FILTER
    "\"${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/doc-comments.py --doxygen-filter\"")
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QUILLMARSHAL_DOXYGEN_OUTPUT}/Doxyfile
  @ONLY)

add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLMARSHAL_DOXYGEN_OUTPUT}
  COMMAND Doxygen::doxygen ${QUILLMARSHAL_DOXYGEN_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "API reference with Doxygen: ${QUILLMARSHAL_DOXYGEN_OUTPUT}/html/index.html"
  VERBATIM)
