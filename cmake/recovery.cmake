# Helpers shared by the CMake descriptions of src/, tests/, tools/ and bench/.

# recovery_library(NAME DIR dir [RECURSE] [DEPS ...])
# A static library of every .cpp file in `dir` (below src/). A folder with no
# sources yet gives an interface library, so that dependants link already.
function(recovery_library name)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${ARG_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${ARG_DIR}/*.cpp)
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC platform_api ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE platform_api ${ARG_DEPS})
  endif()
endfunction()

# recovery_check_layers(LIBRARY:FOLDER[|LIBRARY:FOLDER...] ...)
# The layers from the bottom up, each one or more libraries, each with the
# folder below src/ that holds its sources ("." for the files at the top of
# src/); libraries joined by "|" share a layer. Fails the configuration
# when a library links a library of its own layer or above, when one of its
# sources includes a header of a layer above its own or of another folder
# of its own layer, or when a library of the calling directory is in no
# layer. The check runs at the end of the calling directory, when all of
# its libraries exist.
function(recovery_check_layers)
  set_property(DIRECTORY PROPERTY RECOVERY_LAYERS "${ARGN}")
  cmake_language(DEFER CALL recovery_check_layers_now)
endfunction()

function(recovery_check_layers_now)
  get_property(layers DIRECTORY PROPERTY RECOVERY_LAYERS)
  set(level 0)
  foreach(layer ${layers})
    string(REPLACE "|" ";" members "${layer}")
    foreach(pair ${members})
      string(REPLACE ":" ";" pair "${pair}")
      list(GET pair 0 lib)
      list(GET pair 1 dir)
      if(NOT TARGET ${lib})
        message(FATAL_ERROR "layers: ${lib} is no library")
      endif()
      set(level_of_${lib} ${level})
      set(folder_of_${lib} ${dir})
      # A folder belongs to the lowest layer that names it.
      if(NOT DEFINED folder_level_${dir})
        set(folder_level_${dir} ${level})
      endif()
      list(APPEND libs ${lib})
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()
  get_directory_property(targets BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "_LIBRARY$" AND NOT target IN_LIST libs)
      message(FATAL_ERROR "layers: the library ${target} is in no layer")
    endif()
  endforeach()
  foreach(lib ${libs})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    foreach(dep ${deps})
      if(DEFINED level_of_${dep} AND NOT level_of_${dep} LESS level_of_${lib})
        message(FATAL_ERROR "layers: ${lib} links ${dep}, a layer at or above its own")
      endif()
    endforeach()
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(srcs ${lib} SOURCES)
    get_target_property(src_dir ${lib} SOURCE_DIR)
    foreach(src ${srcs})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${src_dir}/${src})
      endif()
      file(STRINGS ${src} includes REGEX "^#include \"")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
        if(header MATCHES "^([^/]+)/")
          set(dir ${CMAKE_MATCH_1})
        elseif(EXISTS ${CMAKE_SOURCE_DIR}/src/${header})
          set(dir .)
        else()
          continue()  # a header beside the source
        endif()
        if(NOT DEFINED folder_level_${dir})
          continue()
        endif()
        if(folder_level_${dir} GREATER level_of_${lib} OR
           (folder_level_${dir} EQUAL level_of_${lib} AND NOT dir STREQUAL folder_of_${lib}))
          message(FATAL_ERROR "layers: ${src} (${lib}) includes ${header}, from a layer above its own or beside it")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# recovery_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest binary on the fake kernel, discovered by CTest in both builds
# (through qemu-arm in the ARM build).
function(recovery_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # The fuzz build has fuzz targets only; the ThreadSanitizer build has only
  # the tests labelled "tsan".
  if(RECOVERY_FUZZ)
    return()
  endif()
  if(RECOVERY_TSAN AND NOT "tsan" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} fake_kernel GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # One label per test: the discovered tests' properties are written out as
  # a flat list, which cannot carry a list of labels.
  set(labels unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 labels)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "RECOVERY_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "RECOVERY_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# recovery_fuzz(NAME SOURCES ... [LIBS ...] CORPUS dir)
# A libFuzzer target (LLVMFuzzerTestOneInput). In the fuzz build (clang,
# RECOVERY_FUZZ) it is a real fuzzer run for a bounded time under the CTest
# label "fuzz"; in the other builds the same source runs over its seed corpus
# as a regression test.
function(recovery_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(RECOVERY_TSAN)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} fake_kernel Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(RECOVERY_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
             -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${ARG_CORPUS})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz_corpus_main.cpp)
    add_test(NAME ${name}_corpus COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()
