# trelvan_library(NAME [DIRS dir...] [DEPS target...] [THREAD_TESTS regex])
#
# One static library from every .cpp in the listed folders (the current folder
# by default), tests excluded. Every NAME_test.cpp beside the sources becomes a
# test program of its own, linked with the library, the test support library
# and GoogleTest, and registered with CTest under the label NAME; test files
# whose stem matches THREAD_TESTS also carry the label "threads".
function(trelvan_library name)
  cmake_parse_arguments(ARG "" "THREAD_TESTS" "DIRS;DEPS" ${ARGN})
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
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    # Headers only so far.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TRELVAN_TEST_SOURCES_${name} ${tests})
  set_property(GLOBAL APPEND PROPERTY TRELVAN_TEST_LIBS ${name})
  set_property(GLOBAL PROPERTY TRELVAN_THREAD_TESTS_${name} "${ARG_THREAD_TESTS}")
endfunction()

# Called once every library and the test support library exist.
function(trelvan_add_tests)
  get_property(libs GLOBAL PROPERTY TRELVAN_TEST_LIBS)
  foreach(lib ${libs})
    get_property(tests GLOBAL PROPERTY TRELVAN_TEST_SOURCES_${lib})
    get_property(thread_re GLOBAL PROPERTY TRELVAN_THREAD_TESTS_${lib})
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${lib}_${stem})
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE ${lib})
      if(TARGET test_support)
        target_link_libraries(${exe} PRIVATE test_support)
      endif()
      target_link_libraries(${exe} PRIVATE GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS ${lib} TIMEOUT 300)
      if(thread_re AND stem MATCHES "${thread_re}")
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
