# Outside libraries, found once for the whole tree. Imported targets are treated as system
# headers, so their warnings do not count against ours.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED CONFIG COMPONENTS
  thread system filesystem chrono date_time log log_setup program_options locale random)
find_package(jsoncpp CONFIG REQUIRED)
find_package(assimp 5.2 CONFIG REQUIRED)
# The binary STL reader reproduces the joining step of this very Assimp (its hash table's buckets
# and order; see wrenna/README.md): another version may join differently.
if(NOT assimp_VERSION VERSION_GREATER_EQUAL 5.2 OR NOT assimp_VERSION VERSION_LESS 5.3)
  message(FATAL_ERROR "Assimp 5.2.x is required (found ${assimp_VERSION}): libwrenna's binary STL "
    "reader reproduces the vertex joining of Assimp 5.2 (Debian 12's 5.2.5)")
endif()
find_package(OpenMesh CONFIG REQUIRED)
find_package(Eigen3 3.4 CONFIG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(CLIPPER REQUIRED IMPORTED_TARGET polyclipping)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
# A pyenv Python may come first on PATH; always embed and run Debian's.
set(Python3_EXECUTABLE /usr/bin/python3.11 CACHE FILEPATH "")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
if(TM_TESTS)
  find_package(GTest 1.12 CONFIG REQUIRED)
endif()
if(TM_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Node-API: headers of the installed Node.js and node-addon-api from npm (pinned by the lock file).
find_program(TM_NODE node)
set(TM_NODE_ADDON_API "${CMAKE_SOURCE_DIR}/node_modules/node-addon-api")
# Both come from the set-up script; without them the addons would fail deep in the build.
if(NOT EXISTS "/usr/include/node/node_api.h" OR NOT EXISTS "${TM_NODE_ADDON_API}/napi.h")
  message(FATAL_ERROR "The Node-API headers are missing (/usr/include/node/node_api.h from the "
    "Debian package nodejs, ${TM_NODE_ADDON_API}/napi.h from npm). Run the set-up first:\n"
    "  bash scripts/setup.sh\n"
    "then configure again.")
endif()
add_library(tm_napi INTERFACE)
target_include_directories(tm_napi SYSTEM INTERFACE /usr/include/node "${TM_NODE_ADDON_API}")
target_compile_definitions(tm_napi INTERFACE NAPI_VERSION=8 NODE_ADDON_API_CPP_EXCEPTIONS)
