# Unity build of a target: its C++ sources are compiled in batches, each batch one generated file that
# includes Q7_UNITY_BATCH_SIZE of them, so the heavy headers are parsed and their templates instantiated
# once per batch. Our own batches instead of CMake's UNITY_BUILD: CMake's batch files include the sources
# by absolute path, which puts the checkout's folder into every compiler input and keeps ccache from
# reusing objects between clones in different folders; these include them by a path relative to the
# batch file, and the build folder lies inside the checkout.
#
# Sources that share their own compile options or definitions form batches of their own; a source marked
# SKIP_UNITY_BUILD_INCLUSION (say why beside the mark) is compiled alone. Called once at the end of the
# top-level list file, when every target and source property is known.
function(q7_unity_directory dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "EXECUTABLE")
      _q7_unity_batches(${_t} ${dir})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    q7_unity_directory(${_d})
  endforeach()
endfunction()

function(_q7_unity_batches target dir)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  get_target_property(_binary_dir ${target} BINARY_DIR)
  set(_out_dir ${_binary_dir}/unity/${target})
  set(_cpp ${_sources})
  list(FILTER _cpp INCLUDE REGEX "\\.cpp$")
  list(LENGTH _cpp _m)
  if(_m LESS 2)
    return()
  endif()
  set(_kept)
  set(_groups)
  foreach(_s IN LISTS _sources)
    get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${_source_dir})
    get_source_file_property(_skip ${_abs} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT _abs MATCHES "\\.cpp$" OR _skip)
      list(APPEND _kept ${_s})
      continue()
    endif()
    get_source_file_property(_opts ${_abs} DIRECTORY ${dir} COMPILE_OPTIONS)
    get_source_file_property(_defs ${_abs} DIRECTORY ${dir} COMPILE_DEFINITIONS)
    if(NOT _opts)
      set(_opts "")
    endif()
    if(NOT _defs)
      set(_defs "")
    endif()
    string(MD5 _key "${_opts}|${_defs}")
    string(SUBSTRING ${_key} 0 8 _key)
    if(NOT _key IN_LIST _groups)
      list(APPEND _groups ${_key})
      set(_opts_${_key} "${_opts}")
      set(_defs_${_key} "${_defs}")
      set(_files_${_key})
    endif()
    list(APPEND _files_${_key} ${_abs})
  endforeach()

  # A target may ask for smaller batches than the tree's (its Q7_UNITY_BATCH_SIZE property): a batch's
  # compile holds every one of its files' instantiations at once, and some folders' files are heavy.
  get_target_property(_size ${target} Q7_UNITY_BATCH_SIZE)
  if(NOT _size)
    set(_size ${Q7_UNITY_BATCH_SIZE})
  endif()
  set(_batches)
  set(_index 0)
  foreach(_key IN LISTS _groups)
    set(_count 0)
    set(_text "")
    list(LENGTH _files_${_key} _left)
    # The group's files spread evenly over as few batches as the size allows (9 files: 5 and 4, not 8
    # and 1), so no batch is larger, and holds more memory, than it has to.
    math(EXPR _batches_left "(${_left} + ${_size} - 1) / ${_size}")
    math(EXPR _fill "(${_left} + ${_batches_left} - 1) / ${_batches_left}")
    foreach(_abs IN LISTS _files_${_key})
      file(RELATIVE_PATH _rel ${_out_dir} ${_abs})
      string(APPEND _text "#include \"${_rel}\"\n")
      math(EXPR _count "${_count} + 1")
      math(EXPR _left "${_left} - 1")
      if(_count EQUAL _fill OR _left EQUAL 0)
        math(EXPR _batches_left "${_batches_left} - 1")
        if(_batches_left GREATER 0)
          math(EXPR _fill "(${_left} + ${_batches_left} - 1) / ${_batches_left}")
        endif()
        set(_batch ${_out_dir}/batch_${_index}.cpp)
        # Rewritten only when its list changes: a new time stamp would recompile the batch.
        file(CONFIGURE OUTPUT ${_batch} CONTENT "${_text}" @ONLY)
        # g++ takes every file a batch includes for a header, and warns that a type of the file's own
        # anonymous namespace held by another of its types (say, a coroutine frame) is "used in a header";
        # the build without batches keeps the warning.
        set_source_files_properties(${_batch} DIRECTORY ${dir} PROPERTIES
          COMPILE_OPTIONS "${_opts_${_key}};$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
        if(_defs_${_key})
          set_source_files_properties(${_batch} DIRECTORY ${dir} PROPERTIES COMPILE_DEFINITIONS "${_defs_${_key}}")
        endif()
        list(APPEND _batches ${_batch})
        math(EXPR _index "${_index} + 1")
        set(_count 0)
        set(_text "")
      endif()
    endforeach()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${_kept} ${_batches})
endfunction()
