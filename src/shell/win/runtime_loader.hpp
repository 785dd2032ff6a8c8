// Our own WebView2 loader, so that duskmire.exe needs no WebView2Loader.dll beside it: find the
// runtime (runtime_location.hpp), load its EmbeddedBrowserWebView.dll and create the environment
// through the library's exported entry point, as Microsoft's loader does.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/win/com.hpp"
#include "shell/win/runtime_location.hpp"
#include "shell/win/webview2.hpp"

namespace duskmire::shell::win {

// The runtime as the rule finds it now, from this process's environment and the registry.
std::optional<LocatedRuntime> find_runtime();

using EnvironmentCreated = std::function<void(HRESULT result, ComPtr<ICoreWebView2Environment> environment)>;

// Starts creating the environment, its profile in `user_data_folder`. `done` runs on this thread,
// through its message loop, unless the start itself fails: then the result is that failure and
// `done` never runs. A failed creation is tried once more, as Microsoft's loader does.
HRESULT create_environment(const LocatedRuntime& runtime, const std::wstring& user_data_folder,
                           EnvironmentCreated done);

}  // namespace duskmire::shell::win
