// The demo portal as a child process of a test, on the test build's portal port.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"

namespace duskmire::e2e {

// Starts DUSKMIRE_DEMO_PORTAL with `arguments` in `folder`, its standard error in `log`, and returns
// once it listens: it names its address only after its port is bound. Asking the port whether it
// answers would not do, since another checkout's suite may have a server there; the demo portal
// then ends at once with a line that names the port, and this throws with that line.
inline std::unique_ptr<ChildProcess> start_demo_portal(const std::filesystem::path& folder,
                                                       const std::filesystem::path& log,
                                                       const std::vector<std::string>& arguments) {
  auto portal = std::make_unique<ChildProcess>(DUSKMIRE_DEMO_PORTAL, folder, std::map<std::string, std::string>{},
                                               log, arguments);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_text(log).find("serving on http://") == std::string::npos) {
    if (const auto status = portal->wait_for_exit(std::chrono::milliseconds(50))) {
      throw std::runtime_error("the demo portal ended with status " + std::to_string(*status) +
                               " before it listened: " + read_text(log));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("waited 60 s for the demo portal to listen; its log: " + read_text(log));
    }
  }
  return portal;
}

}  // namespace duskmire::e2e
