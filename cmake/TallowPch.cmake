# One precompiled header of the heavy headers nearly every source includes, shared by the
# agent's layers, the host and the benchmarks (the tests have their own, which adds
# GoogleTest). Every target that reuses it is compiled with the same flags.
set(TALLOW_PCH_STUB ${CMAKE_BINARY_DIR}/pch/pch_stub.cpp)
if(NOT EXISTS ${TALLOW_PCH_STUB})
  file(WRITE ${TALLOW_PCH_STUB} "// Compiles the shared precompiled header.\n")
endif()
set(TALLOW_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> <asio.hpp>)
add_library(tallow_pch OBJECT ${TALLOW_PCH_STUB})
target_link_libraries(tallow_pch PRIVATE tallow_flags tallow_asio nlohmann_json::nlohmann_json)
target_precompile_headers(tallow_pch PRIVATE ${TALLOW_PCH_HEADERS})
