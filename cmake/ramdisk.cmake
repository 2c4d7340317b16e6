# The recovery ramdisk of the ARM build: ${CMAKE_BINARY_DIR}/ramdisk-recovery.img,
# made by tools/mkramdisk from the static `recovery` and its /init
# (`recovery-init`), both stripped (the full programs stay in
# ${CMAKE_BINARY_DIR}/debug/<build id>.debug), the key file that make-keyfile
# writes for RECOVERY_KEYS, res/images, the shell and e2fsprogs of
# scripts/build-ramdisk-tools (RECOVERY_RAMDISK_TOOLS) and the extra files
# named below. The arguments are kept in ramdisk-recovery.args, so the same
# archive can be made again by hand:
#   tools/mkramdisk/mkramdisk @build-arm/ramdisk-recovery.args -o copy.img
set(RECOVERY_KEYS "" CACHE STRING
    "Keys (PEM files of any kind make-keyfile takes: RSA, ECDSA P-256; absolute paths, ;-separated) whose packages the ramdisk's recovery installs; empty: a test key made for this build directory")
# Without RECOVERY_KEYS the ramdisk trusts a test key made here, for this
# build directory alone: no key whose private half anyone else holds is ever
# trusted by a ramdisk shipped by mistake.
if(RECOVERY_KEYS STREQUAL "")
  set(RECOVERY_TEST_KEY ${CMAKE_BINARY_DIR}/keys/testkey.pem)
  if(NOT EXISTS ${RECOVERY_TEST_KEY})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/keys)
    execute_process(COMMAND openssl genrsa -3 -out ${RECOVERY_TEST_KEY} 2048
                    RESULT_VARIABLE genrsa_status OUTPUT_QUIET ERROR_QUIET)
    if(NOT genrsa_status EQUAL 0)
      message(FATAL_ERROR "openssl genrsa could not make the test key ${RECOVERY_TEST_KEY}")
    endif()
  endif()
  set(ramdisk_keys ${RECOVERY_TEST_KEY})
else()
  set(ramdisk_keys ${RECOVERY_KEYS})
endif()
set(RECOVERY_RAMDISK_FILES "" CACHE STRING
    "Extra files of the ramdisk: GUEST=HOST;... (e.g. system/bin/mke2fs=/abs/path/mke2fs)")
set(RECOVERY_RAMDISK_TREES "" CACHE STRING
    "Extra folders of the ramdisk: GUEST=HOSTDIR;... (e.g. lib/modules=/abs/path/modules)")
option(RECOVERY_RAMDISK_TOOLS
       "Put the bundled /bin/sh (dash) and e2fsprogs (mke2fs, tune2fs, e2fsck), built by scripts/build-ramdisk-tools, into the ramdisk; OFF: bring your own through RECOVERY_RAMDISK_FILES/TREES"
       ON)
# The board of this build (RECOVERY_BOARD, when the build knows boards).
if(DEFINED RECOVERY_BOARD AND NOT RECOVERY_BOARD STREQUAL "")
  set(RECOVERY_RAMDISK_BOARD ${RECOVERY_BOARD})
else()
  set(RECOVERY_RAMDISK_BOARD emmc)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(ExternalProject)
# make-keyfile for the build machine, built inside this build.
set(RECOVERY_HOST_MAKE_KEYFILE ${CMAKE_BINARY_DIR}/host-tools/make-keyfile/make-keyfile)
ExternalProject_Add(host_tools
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host-tools
  BINARY_DIR ${CMAKE_BINARY_DIR}/host-tools
  CMAKE_ARGS -DRECOVERY_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${RECOVERY_HOST_MAKE_KEYFILE})

# The programs go in stripped; the full ones are kept by build id.
set(RECOVERY_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
set(ramdisk_stripped)
foreach(program recovery recovery-init)
  set(stripped ${CMAKE_BINARY_DIR}/stripped/${program})
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stripped
    COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:${program}> -DOUT=${stripped} -DDEBUG_DIR=${RECOVERY_DEBUG_DIR}
            -DSTRIP=${CMAKE_STRIP} -DREADELF=${CMAKE_READELF} -P ${CMAKE_SOURCE_DIR}/cmake/strip-program.cmake
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/cmake/strip-program.cmake
    COMMENT "Stripping ${program} for the ramdisk (full program in debug/)"
    VERBATIM)
  list(APPEND ramdisk_stripped ${stripped})
endforeach()

set(ramdisk_inputs ${CMAKE_SOURCE_DIR}/tools/mkramdisk/mkramdisk ${ramdisk_stripped})
set(ramdisk_args "--recovery\n${CMAKE_BINARY_DIR}/stripped/recovery\n--init\n${CMAKE_BINARY_DIR}/stripped/recovery-init\n")
string(APPEND ramdisk_args "--images\n${CMAKE_SOURCE_DIR}/res/images\n--board\n${RECOVERY_RAMDISK_BOARD}\n")
string(APPEND ramdisk_args "--make-keyfile\n${RECOVERY_HOST_MAKE_KEYFILE}\n")
foreach(key ${ramdisk_keys})
  if(NOT IS_ABSOLUTE ${key} OR NOT EXISTS ${key})
    message(FATAL_ERROR "RECOVERY_KEYS: ${key} is not an existing absolute path")
  endif()
  string(APPEND ramdisk_args "--key\n${key}\n")
  list(APPEND ramdisk_inputs ${key})
endforeach()
foreach(kind FILES TREES)
  foreach(extra ${RECOVERY_RAMDISK_${kind}})
    string(REGEX REPLACE "^[^=]*=" "" host ${extra})
    if(NOT IS_ABSOLUTE ${host} OR NOT EXISTS ${host})
      message(FATAL_ERROR "RECOVERY_RAMDISK_${kind}: ${host} is not an existing absolute path")
    endif()
    if(kind STREQUAL FILES)
      string(APPEND ramdisk_args "--file\n${extra}\n")
      list(APPEND ramdisk_inputs ${host})
    else()
      string(APPEND ramdisk_args "--tree\n${extra}\n")
      file(GLOB_RECURSE tree_files ${host}/*)
      list(APPEND ramdisk_inputs ${tree_files})
    endif()
  endforeach()
endforeach()
# The bundled tools, built once per machine (scripts/build-ramdisk-tools keeps
# them in its cache) and copied here. A tool the maker names in
# RECOVERY_RAMDISK_FILES replaces the bundled one.
set(RECOVERY_RAMDISK_TOOLS_DIR ${CMAKE_BINARY_DIR}/ramdisk-tools)
set(ramdisk_tool_paths bin/sh system/bin/mke2fs system/bin/tune2fs system/bin/e2fsck)
if(RECOVERY_RAMDISK_TOOLS)
  set(tool_outputs)
  foreach(tool ${ramdisk_tool_paths})
    list(APPEND tool_outputs ${RECOVERY_RAMDISK_TOOLS_DIR}/${tool})
  endforeach()
  add_custom_command(OUTPUT ${tool_outputs}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-ramdisk-tools --out ${RECOVERY_RAMDISK_TOOLS_DIR} --debug ${RECOVERY_DEBUG_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-ramdisk-tools
    COMMENT "The ramdisk's shell and e2fsprogs (scripts/build-ramdisk-tools)"
    USES_TERMINAL
    VERBATIM)
  foreach(tool ${ramdisk_tool_paths})
    set(own OFF)
    foreach(extra ${RECOVERY_RAMDISK_FILES})
      string(REGEX REPLACE "=.*$" "" guest_path ${extra})
      string(REGEX REPLACE "^/+" "" guest_path ${guest_path})
      if(guest_path STREQUAL tool)
        set(own ON)
      endif()
    endforeach()
    if(NOT own)
      string(APPEND ramdisk_args "--file\n${tool}=${RECOVERY_RAMDISK_TOOLS_DIR}/${tool}\n")
      list(APPEND ramdisk_inputs ${RECOVERY_RAMDISK_TOOLS_DIR}/${tool})
    endif()
  endforeach()
endif()
file(GLOB ramdisk_images CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/res/images/*.png)
set(RECOVERY_RAMDISK_ARGS ${CMAKE_BINARY_DIR}/ramdisk-recovery.args)
set(RECOVERY_RAMDISK ${CMAKE_BINARY_DIR}/ramdisk-recovery.img)
file(GENERATE OUTPUT ${RECOVERY_RAMDISK_ARGS} CONTENT "${ramdisk_args}")
add_custom_command(OUTPUT ${RECOVERY_RAMDISK}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkramdisk/mkramdisk
          @${RECOVERY_RAMDISK_ARGS} -o ${RECOVERY_RAMDISK}
  DEPENDS recovery recovery-init host_tools ${RECOVERY_RAMDISK_ARGS} ${ramdisk_inputs} ${ramdisk_images}
          ${CMAKE_SOURCE_DIR}/src/volumes/boards/${RECOVERY_RAMDISK_BOARD}.inc
  COMMENT "Recovery ramdisk (${RECOVERY_RAMDISK_BOARD} board): ${RECOVERY_RAMDISK}"
  VERBATIM)
add_custom_target(ramdisk ALL DEPENDS ${RECOVERY_RAMDISK})

# What the ramdisk weighs: total, program part, tools part (compressed).
add_custom_target(ramdisk-size
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/ramdisk-size ${RECOVERY_RAMDISK}
  DEPENDS ramdisk
  USES_TERMINAL
  VERBATIM)
