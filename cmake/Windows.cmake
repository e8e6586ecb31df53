# The Windows patch client: the same sources cross-built as a nested build
# in windows/ of this build tree (32-bit, static runtime), with the test
# programs that need no network run under Wine. Their CTest tests join this
# build's under the label "windows".
include(ExternalProject)

find_program(TRELVAN_WINE wine REQUIRED)
find_program(TRELVAN_WINESERVER wineserver REQUIRED)
find_program(TRELVAN_WINEBOOT wineboot REQUIRED)

cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(TRELVAN_WINDOWS_JOBS ${cores} CACHE STRING "Parallel jobs of the nested Windows build")
set(windows_dir ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(trelvan_win32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${windows_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-i686-mingw.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CROSSCOMPILING_EMULATOR=${TRELVAN_WINE}
    -DTRELVAN_WINDOWS=OFF
    -DTRELVAN_TESTS=${TRELVAN_TESTS}
    -DTRELVAN_VERIFY_KEY_FILE=${TRELVAN_VERIFY_KEY_FILE}
    -DTRELVAN_DEFAULT_PATCH_SERVER=${TRELVAN_DEFAULT_PATCH_SERVER}
    -DTRELVAN_VERSION=${TRELVAN_VERSION}
    -DTRELVAN_WINESERVER=${TRELVAN_WINESERVER}
    -DTRELVAN_WINEBOOT=${TRELVAN_WINEBOOT}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${windows_dir} -j ${TRELVAN_WINDOWS_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON
  BUILD_BYPRODUCTS ${windows_dir}/app/Trelvan.exe)

if(TRELVAN_TESTS)
  # The nested build's tests, read when CTest runs here (they exist once
  # the nested build has been configured).
  set(include_file ${CMAKE_BINARY_DIR}/windows_tests.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${windows_dir}/CTestTestfile.cmake\")\n"
    "  subdirs(\"${windows_dir}\")\n"
    "endif()\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endif()
