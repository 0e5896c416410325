# Dependencies of the Windows build: zlib from the mingw-w64 tree, linked
# statically; nlohmann/json, fmt and spdlog used header-only from the host's
# Debian packages; GoogleTest built from Debian's source package.

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# The host's headers are reached through a folder of links holding only these
# libraries, so that no other header of the host can be picked up by mistake.
set(_headers ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${_headers})
foreach(entry nlohmann fmt spdlog)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${_headers}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_headers})

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

find_package(Threads REQUIRED)

if(VEK_TESTS)
  set(_gtest_source /usr/src/googletest)
  if(NOT EXISTS ${_gtest_source}/CMakeLists.txt)
    message(FATAL_ERROR "${_gtest_source} is missing: run scripts/bootstrap")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gtest_main as the host's package does.
  add_subdirectory(${_gtest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
