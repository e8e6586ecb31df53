# trelvan_library(NAME [DIRS dir...] [DEPS target...] [THREAD_TESTS stem...])
#
# One static library from every .cpp in the listed folders (the current folder
# by default), tests excluded. Every NAME_test.cpp beside the sources becomes a
# test program of its own, linked with the library, the test support library
# and GoogleTest, and registered with CTest under the label NAME; the test
# programs named in THREAD_TESTS (by file stem, e.g. "mutex_test") also carry
# the label "threads".
function(trelvan_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;THREAD_TESTS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(sources)
  set(tests)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f ${found})
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  set(stems)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    list(APPEND stems ${stem})
  endforeach()
  foreach(stem ${ARG_THREAD_TESTS})
    if(NOT stem IN_LIST stems)
      message(FATAL_ERROR "${name}: THREAD_TESTS names ${stem}, which is no test here")
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TRELVAN_TEST_SOURCES_${name} ${tests})
  set_property(GLOBAL APPEND PROPERTY TRELVAN_TEST_LIBS ${name})
  set_property(GLOBAL PROPERTY TRELVAN_THREAD_TESTS_${name} "${ARG_THREAD_TESTS}")
endfunction()

# Called once every library and the test support library exist. On Windows
# only the libraries in TRELVAN_WINDOWS_TEST_LIBS are tested, without the
# programs in TRELVAN_WINDOWS_SKIPPED_TESTS; each program is one CTest test
# run through the emulator (Wine) under the labels "windows" and its library.
function(trelvan_add_tests)
  get_property(libs GLOBAL PROPERTY TRELVAN_TEST_LIBS)
  foreach(lib ${libs})
    if(WIN32 AND NOT lib IN_LIST TRELVAN_WINDOWS_TEST_LIBS)
      continue()
    endif()
    get_property(tests GLOBAL PROPERTY TRELVAN_TEST_SOURCES_${lib})
    get_property(thread_tests GLOBAL PROPERTY TRELVAN_THREAD_TESTS_${lib})
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${lib}_${stem})
      if(WIN32 AND exe IN_LIST TRELVAN_WINDOWS_SKIPPED_TESTS)
        continue()
      endif()
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE ${lib})
      if(TARGET test_support)
        target_link_libraries(${exe} PRIVATE test_support)
      endif()
      target_link_libraries(${exe} PRIVATE GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
      if(WIN32)
        add_test(NAME windows_${exe} COMMAND ${exe})
        set_tests_properties(windows_${exe} PROPERTIES
          LABELS "windows;${lib}" TIMEOUT 600
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          FIXTURES_REQUIRED trelvan_wine ENVIRONMENT "${TRELVAN_WINE_ENV}")
        continue()
      endif()
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS ${lib} TIMEOUT 300)
      if(stem IN_LIST thread_tests)
        # A second label cannot pass through gtest_discover_tests' PROPERTIES
        # (the list is split on the way), so set both labels from a file read
        # after the discovered tests.
        set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
        file(WRITE ${label_file}
          "if(DEFINED ${exe}_TESTS)\n"
          "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${lib};threads\")\n"
          "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
      endif()
    endforeach()
  endforeach()
endfunction()
