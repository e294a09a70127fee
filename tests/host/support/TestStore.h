// A host store in a test's folder, opened as the host opens it; a failure to open is a test
// failure (and gives null).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "host/store/EventStore.h"

namespace hosttest {

inline std::shared_ptr<host::EventStore> openStore(const std::string& dir, const std::string& run = "run-test",
                                                   std::uint64_t keepBytes = 0,
                                                   std::chrono::seconds keepAge = std::chrono::seconds(0)) {
  host::StoreSettings settings;
  settings.dataDirectory = dir;
  settings.runName = run;
  settings.keepBytes = keepBytes;
  settings.keepAge = keepAge;
  auto opened = host::EventStore::open(settings);
  if (auto* error = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::get<std::shared_ptr<host::EventStore>>(opened);
}

}  // namespace hosttest
