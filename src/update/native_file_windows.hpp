// What only the Windows file layer has.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace duskmire::update::native {

// replace_file, calling `on_busy` each time the target (or the new file) was busy, a sharing, lock
// or access-denied failure, before it waits and tries again: so a test can let go of the target
// between two tries.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::function<void()>& on_busy);

}  // namespace duskmire::update::native
