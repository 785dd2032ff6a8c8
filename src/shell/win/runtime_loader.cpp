#include "shell/win/runtime_loader.hpp"

#include <memory>
#include <string>
#include <utility>

namespace duskmire::shell::win {
namespace {

LPWSTR co_task_copy(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::char_traits<wchar_t>::copy(copy, text.c_str(), text.size() + 1);
  return copy;
}

HRESULT answer(const std::wstring& text, LPWSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = co_task_copy(text);
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The options the entry point reads while it creates the environment. The target version is what
// the SDK's own options object answers: the runtime version that goes with the SDK whose
// declarations these are. Microsoft documents it as the version the app needs for all of that
// SDK's interfaces, not as a floor the runtime enforces: apps built with a newer SDK run on older
// runtimes and ask for each newer interface (QueryInterface), as this backend does.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() = default;

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return answer(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return answer(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return answer(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    single_sign_on_ = allow;
    return S_OK;
  }

 private:
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_ = webview2::kSdkTargetCompatibleBrowserVersion;
  BOOL single_sign_on_ = FALSE;
};

struct Attempt {
  webview2::CreateWebViewEnvironmentWithOptionsInternalFunction entry = nullptr;
  int runtime_type = 0;
  std::wstring user_data_folder;
  ComPtr<ICoreWebView2EnvironmentOptions> options;
  EnvironmentCreated done;
  int retries_left = 1;
};

HRESULT start(std::shared_ptr<Attempt> attempt) {
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [attempt](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) && attempt->retries_left > 0) {
          --attempt->retries_left;
          const HRESULT restarted = start(attempt);
          if (SUCCEEDED(restarted)) return S_OK;
          result = restarted;
        }
        // What the runtime hands over is asked for the interface by its identifier, as the
        // official loader does, rather than trusted to be it.
        ComPtr<ICoreWebView2Environment> created;
        if (SUCCEEDED(result) && environment != nullptr) {
          result = environment->QueryInterface(IID_ICoreWebView2Environment, reinterpret_cast<void**>(created.put()));
        } else if (SUCCEEDED(result)) {
          result = E_UNEXPECTED;
        }
        attempt->done(result, std::move(created));
        return S_OK;
      });
  return attempt->entry(true, attempt->runtime_type, attempt->user_data_folder.c_str(), attempt->options.get(),
                        handler.get());
}

}  // namespace

HRESULT create_environment(const LocatedRuntime& runtime, const std::wstring& user_data_folder,
                           EnvironmentCreated done) {
  // The library stays loaded for the life of the process: the environment's objects live in it.
  const HMODULE library = LoadLibraryW(runtime.library.c_str());
  if (library == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  auto attempt = std::make_shared<Attempt>();
  attempt->entry = reinterpret_cast<webview2::CreateWebViewEnvironmentWithOptionsInternalFunction>(
      reinterpret_cast<void*>(GetProcAddress(library, webview2::kCreateWebViewEnvironmentExport)));
  if (attempt->entry == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  attempt->runtime_type = static_cast<int>(runtime.kind);
  attempt->user_data_folder = user_data_folder;
  attempt->options = ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
  attempt->done = std::move(done);
  return start(std::move(attempt));
}

}  // namespace duskmire::shell::win
