// What only the Windows file layer has.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <system_error>

namespace duskmire::update::native {

// replace_file, calling `on_busy` each time the target (or the new file) was busy, a sharing, lock
// or access-denied failure, before it waits and tries again: so a test can let go of the target
// between two tries.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::function<void()>& on_busy);

// Errors with which a system or a file system that lacks FileRenameInfoEx, or one of its flags,
// refuses it (older Windows, FAT volumes, some network servers, Wine): a plain rename serves there.
bool rename_ex_unsupported(DWORD code);

// What another program holding the target (or the new file) for a moment looks like: an
// antivirus scanning it, a sync client, a handle being closed. Worth a short wait.
bool is_busy(DWORD code);

}  // namespace duskmire::update::native
