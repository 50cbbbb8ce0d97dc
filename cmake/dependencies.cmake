find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# Reads incoming JSON messages; nlohmann stays the value type the commands use.
find_package(simdjson REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(MARLUNE_BUILD_GTK)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 gio-2.0)
endif()
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(MARLUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MARLUNE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(MARLUNE_BUILD_TESTS OR MARLUNE_BUILD_BENCH)
  # Mock provider servers of the AI tests and benchmarks.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(marlune_asio INTERFACE)
target_include_directories(marlune_asio INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(marlune_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(marlune_asio INTERFACE Threads::Threads)

# The heavy third-party headers, precompiled once per library.
set(MARLUNE_PCH_HEADERS <nlohmann/json.hpp> <expected> <string> <string_view> <vector> <memory> <optional>
  <functional> <filesystem> <map> <unordered_map> <mutex>)
# An empty source for libraries whose first file has not landed yet.
file(WRITE ${CMAKE_BINARY_DIR}/pch_stub.cpp "")
