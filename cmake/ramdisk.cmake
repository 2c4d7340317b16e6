# The recovery ramdisk of the ARM build: ${CMAKE_BINARY_DIR}/ramdisk-recovery.img,
# made by tools/mkramdisk from the static `recovery`, its /init
# (`recovery-init`), the key file that make-keyfile writes for RECOVERY_KEYS,
# res/images and the extra files named below. The arguments are kept in
# ramdisk-recovery.args, so the same archive can be made again by hand:
#   tools/mkramdisk/mkramdisk @build-arm/ramdisk-recovery.args -o copy.img
set(RECOVERY_KEYS "" CACHE STRING
    "RSA keys (PEM files, absolute paths, ;-separated) whose packages the ramdisk's recovery installs; empty: a test key made for this build directory")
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

set(ramdisk_inputs ${CMAKE_SOURCE_DIR}/tools/mkramdisk/mkramdisk)
set(ramdisk_args "--recovery\n$<TARGET_FILE:recovery>\n--init\n$<TARGET_FILE:recovery-init>\n")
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
