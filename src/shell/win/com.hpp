// COM done plainly: one owning pointer for interface pointers (AddRef and Release in one place
// only), a base for the objects we hand to WebView2, and completion and event handlers as small
// classes of our own around a function.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace duskmire::shell::win {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller owns (an object just made, an out parameter filled).
  static ComPtr adopt(T* pointer) { return ComPtr(pointer); }
  // Adds a reference of its own (a pointer the callee only lends, as event arguments are).
  static ComPtr share(T* pointer) {
    if (pointer != nullptr) pointer->AddRef();
    return ComPtr(pointer);
  }
  ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For a call that hands out a new reference; drops the one held.
  T** put() {
    reset();
    return &pointer_;
  }

  // The same object under another of its interfaces; empty when it has none (an older runtime).
  template <typename U>
  ComPtr<U> query() const {
    ComPtr<U> other;
    if (pointer_ != nullptr) pointer_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  explicit ComPtr(T* pointer) : pointer_(pointer) {}
  T* pointer_ = nullptr;
};

// Reference counting and QueryInterface for an object of ours that offers one interface.
template <typename Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// A handler interface of WebView2 (one Invoke method) answered by a function.
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, typename Owner, typename... Arguments>
class Handler<Interface, HRESULT (Owner::*)(Arguments...)> final : public ComObject<Interface> {
 public:
  explicit Handler(std::function<HRESULT(Arguments...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override { return function_(arguments...); }

 private:
  std::function<HRESULT(Arguments...)> function_;
};

template <typename Interface, typename Function>
ComPtr<Interface> make_handler(Function&& function) {
  return ComPtr<Interface>::adopt(new Handler<Interface>(std::forward<Function>(function)));
}

// A string the callee allocated with CoTaskMemAlloc, freed when this goes.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text_); }
  LPWSTR* put() {
    CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  const wchar_t* get() const { return text_ != nullptr ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};

}  // namespace duskmire::shell::win
