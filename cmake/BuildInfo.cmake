# Build constants: version, the commit the tree was built from and whether it had local changes.
# Read from git when configuring; a tree without git gets forty zeros and counts as clean.
set(Q7_COMMIT "0000000000000000000000000000000000000000")
set(Q7_DIRTY false)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _q7_head
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _q7_rc ERROR_QUIET)
  if(_q7_rc EQUAL 0 AND _q7_head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_q7_head}" _q7_len)
    if(_q7_len EQUAL 40)
      set(Q7_COMMIT "${_q7_head}")
    endif()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _q7_status
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _q7_rc ERROR_QUIET)
  if(_q7_rc EQUAL 0 AND NOT _q7_status STREQUAL "")
    set(Q7_DIRTY true)
  endif()
endif()
set(Q7_VERSION "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/src/kernel/build_info.h.in
  ${PROJECT_BINARY_DIR}/generated/q7/build_info.h @ONLY)
