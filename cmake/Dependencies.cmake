# The outside libraries, under the same target names on both builds: Debian's
# packages on Linux; on Windows zlib from Debian's mingw package and the rest
# from the cross-built cache that scripts/setup fills (scripts/win32-deps).

find_package(Threads REQUIRED)

if(WIN32)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(default_deps "$ENV{XDG_CACHE_HOME}/trelvan/win32-deps/current")
  else()
    set(default_deps "$ENV{HOME}/.cache/trelvan/win32-deps/current")
  endif()
  set(TRELVAN_WIN32_DEPS "${default_deps}" CACHE PATH "The cross-built libraries of the Windows build")
  set(deps ${TRELVAN_WIN32_DEPS})
  if(NOT EXISTS ${deps}/lib/libcrypto.a)
    message(FATAL_ERROR "No cross-built libraries in ${deps}: run scripts/setup")
  endif()

  # trelvan_import(TARGET FILE [INCLUDE dir] [DEFINES d...] [LINK lib...])
  function(trelvan_import target file)
    cmake_parse_arguments(ARG "" "INCLUDE" "DEFINES;LINK" ${ARGN})
    add_library(${target} STATIC IMPORTED GLOBAL)
    if(NOT ARG_INCLUDE)
      set(ARG_INCLUDE ${deps}/include)
    endif()
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION ${file}
      INTERFACE_INCLUDE_DIRECTORIES ${ARG_INCLUDE}
      INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
      INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
  endfunction()

  # Debian's header forces STL mode; say so to every user as well.
  trelvan_import(PkgConfig::TINYXML ${deps}/lib/libtinyxml.a DEFINES TIXML_USE_STL)
  trelvan_import(PkgConfig::TOMMATH ${deps}/lib/libtommath.a)
  trelvan_import(PkgConfig::TOMCRYPT ${deps}/lib/libtomcrypt.a
    DEFINES LTM_DESC USE_LTM LINK PkgConfig::TOMMATH)
  trelvan_import(OpenSSL::Crypto ${deps}/lib/libcrypto.a LINK ws2_32 gdi32 crypt32)
  # The static zlib, never the import library of zlib1.dll.
  find_library(TRELVAN_ZLIB_STATIC NAMES libz.a REQUIRED)
  find_path(TRELVAN_ZLIB_INCLUDE zlib.h REQUIRED)
  trelvan_import(ZLIB::ZLIB ${TRELVAN_ZLIB_STATIC} INCLUDE ${TRELVAN_ZLIB_INCLUDE})
  if(TRELVAN_TESTS)
    trelvan_import(GTest::gtest ${deps}/lib/libgtest.a LINK Threads::Threads)
    trelvan_import(GTest::gtest_main ${deps}/lib/libgtest_main.a LINK GTest::gtest)
    trelvan_import(GTest::gmock ${deps}/lib/libgmock.a LINK GTest::gtest)
  endif()

  # Boost is headers only: the host's, seen through a folder that holds
  # nothing but boost/, so no other host header leaks into the cross build.
  find_path(TRELVAN_BOOST_ROOT boost/version.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(boost_only ${CMAKE_BINARY_DIR}/boost-include)
  file(MAKE_DIRECTORY ${boost_only})
  if(NOT EXISTS ${boost_only}/boost)
    file(CREATE_LINK ${TRELVAN_BOOST_ROOT}/boost ${boost_only}/boost SYMBOLIC)
  endif()
  add_library(Boost::boost INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::boost PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${boost_only}
    INTERFACE_INCLUDE_DIRECTORIES ${boost_only})
else()
  find_package(ZLIB REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Boost REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET GLOBAL tinyxml)
  pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET GLOBAL libtommath)
  pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET GLOBAL libtomcrypt)
  if(TRELVAN_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

if(TRELVAN_TESTS)
  include(GoogleTest)
  enable_testing()
endif()
