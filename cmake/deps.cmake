# Third-party libraries for both targets (Debian packages, see scripts/setup).
find_package(Threads REQUIRED)

# nlohmann/json is header-only. The cross build must not see /usr/include (glibc's headers
# live there), so it gets a folder of its own holding only a link to the library's headers.
if(CMAKE_CROSSCOMPILING)
  set(NORVANE_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${NORVANE_JSON_INCLUDE})
  if(NOT EXISTS ${NORVANE_JSON_INCLUDE}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${NORVANE_JSON_INCLUDE}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${NORVANE_JSON_INCLUDE})
else()
  find_package(nlohmann_json 3 REQUIRED)
  # target nlohmann_json is provided by the package itself
endif()

# libgcrypt: X25519, ChaCha20-Poly1305, BLAKE2s, SHA-256, random.
if(CMAKE_CROSSCOMPILING)
  add_library(gcrypt INTERFACE)
  target_link_libraries(gcrypt INTERFACE
    /usr/${NORVANE_MINGW_PREFIX}/lib/libgcrypt.a /usr/${NORVANE_MINGW_PREFIX}/lib/libgpg-error.a ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(gcrypt ALIAS PkgConfig::GCRYPT)
endif()

# cpp-httplib: the control API's server. Debian ships it split (declarations in the header, the
# code in a shared library for Linux only), so the cross build compiles the same release's
# single header, which scripts/setup takes from Debian's source package, and sees only that
# folder.
if(CMAKE_CROSSCOMPILING)
  set(NORVANE_HTTPLIB_DIR ${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib CACHE PATH
    "Folder holding cpp-httplib's single header httplib.h (scripts/setup puts it there)")
  if(NOT EXISTS ${NORVANE_HTTPLIB_DIR}/httplib.h)
    message(FATAL_ERROR "${NORVANE_HTTPLIB_DIR}/httplib.h is missing: run scripts/setup")
  endif()
  add_library(norvane_httplib INTERFACE)
  target_include_directories(norvane_httplib SYSTEM INTERFACE ${NORVANE_HTTPLIB_DIR})
  target_link_libraries(norvane_httplib INTERFACE ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(norvane_httplib ALIAS PkgConfig::HTTPLIB)
endif()

# GoogleTest: the system package natively, built from its source package for the cross build.
if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# The Wine prefix of the Windows build's tests.
set(NORVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# norvane_test(NAME SOURCES... LIBS ... [LABELS ...]): one test program, run by ctest.
function(norvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
    if(CMAKE_CROSSCOMPILING)
      set(T_LABELS wine)
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  if(CMAKE_CROSSCOMPILING)
    # The tests share one Wine prefix under the build tree, made and served by the wine_prefix
    # fixture (tests/CMakeLists.txt); noise off.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "WINEPREFIX=${NORVANE_WINEPREFIX};WINEDEBUG=-all" FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

# norvane_library(NAME LIBS ...): a static library of every .cpp in the calling folder.
# name_win.cpp files build only for Windows, name_linux.cpp only for Linux, *_main.cpp never
# (entry points belong to executables).
function(norvane_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()  # headers only, so far
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()

# norvane_unit_tests(NAME LIBS ...): one test program from every *_test.cpp in the calling
# folder; *_linux_test.cpp only natively, *_win_test.cpp only in the Windows build.
function(norvane_unit_tests name)
  cmake_parse_arguments(U "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win_test\\.cpp$")
  endif()
  if(sources)
    norvane_test(${name} SOURCES ${sources} LIBS ${U_LIBS} norvane_test_support LABELS ${U_LABELS})
  endif()
endfunction()
