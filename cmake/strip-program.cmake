# Writes the stripped copy of a program for the ramdisk and keeps the full
# program (symbols and debug information) as DEBUG_DIR/<build id>.debug, so
# that an address from the device's log can be turned into a source line:
#   arm-linux-gnueabihf-addr2line -f -C -e DEBUG_DIR/<build id>.debug ADDRESS
#   cmake -DIN=prog -DOUT=stripped -DDEBUG_DIR=dir -DSTRIP=strip -DREADELF=readelf -P strip-program.cmake
execute_process(COMMAND ${READELF} -n ${IN} OUTPUT_VARIABLE notes RESULT_VARIABLE status)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" found "${notes}")
if(NOT status EQUAL 0 OR NOT found)
  message(FATAL_ERROR "${IN} has no build id (link it with --build-id)")
endif()
file(MAKE_DIRECTORY ${DEBUG_DIR})
file(COPY_FILE ${IN} ${DEBUG_DIR}/${CMAKE_MATCH_1}.debug ONLY_IF_DIFFERENT)
execute_process(COMMAND ${STRIP} --strip-all -R .comment ${IN} -o ${OUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${IN}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
