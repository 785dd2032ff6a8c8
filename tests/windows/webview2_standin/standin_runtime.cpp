// A stand-in for the WebView2 runtime's web-view library (EmbeddedBrowserWebView.dll), for the
// launcher's tests under Wine, where the real runtime cannot run. It exports the entry point the
// loader calls and answers the interfaces of src/shell/win/webview2.hpp the way the runtime does:
// asynchronous completions and events arrive through the calling thread's message loop, never
// inside the call that caused them.
//
// It plays the page's part too. After Navigate it asks the view's WebResourceRequested handlers
// for the document and for every file the document names, fires NavigationStarting and
// NavigationCompleted around that, keeps the scripts added for new documents, posts web messages
// as the transport script would, and takes the scripts ExecuteScript runs apart to see what was
// delivered and whether it could reach the page.
//
// It is driven through a loopback connection to the port DUSKMIRE_STANDIN_CONTROL names: one JSON
// object a line each way. It reports {"event": ...} for everything the launcher asks of it and
// everything it saw, and obeys {"do": ...} orders:
//   complete_navigation            the first navigation of the first view is held until this
//                                  order, so that a test sees the window before the page is there
//   post {message, source, secret} a web message on the first view; `secret` true stamps the
//                                  secret of the transport script, as the transport does
//   navigate {uri}                 a link in the page followed by the user
//   new_window {uri}               a link with target=_blank
//   download {uri}                 the page starts a download
//   fetch {uri, method}            the page requests an address from script
//   input                          the user clicks into the view: reports whether it takes input
//   render_exit                    the page's (render) process ends
//   unresponsive                   the page's process is reported unresponsive, once
//   crash                          the browser process ends
//
// Where the code could lean on a kindness the runtime does not promise, the stand-in does what the
// documentation allows instead:
// - a script for new documents takes effect when AddScriptToExecuteOnDocumentCreated completes, on
//   a later message than the call, and a document created before that runs without it;
// - a controller made under a hidden parent takes no input until IsVisible is set after the
//   parent is shown (WebView2Feedback #1077, #4763);
// - a custom response that names no Content-Type fails its request (WebView2Feedback #3020);
// - when the page's process ends or is reloaded, the scripts sent to it meanwhile are lost; its
//   Reload loads the page again.
// Without DUSKMIRE_STANDIN_CONTROL it reports nothing and holds nothing: the launcher then starts
// as against a runtime that loads the page at once.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/transport_script.hpp"
#include "shell/win/webview2.hpp"
#include "support/loopback_socket.hpp"
#include "windows/wide_text.hpp"

namespace {

using Json = nlohmann::json;
namespace loopback = duskmire::test_support::loopback;

constexpr wchar_t kVersion[] = L"120.0.2210.91";

// Text helpers.

using duskmire::test_support::utf8;
using duskmire::test_support::wide;

std::string text_of(LPCWSTR text) { return text == nullptr ? std::string() : utf8(text); }

// A string the caller frees with CoTaskMemFree, as every LPWSTR out parameter of WebView2 is.
HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  *out = copy;
  return S_OK;
}

// "scheme://host[:port]" of an absolute address, else empty.
std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path));
}

// WebView2's filter wildcards: '*' matches any run of characters.
bool matches_filter(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches_filter(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && matches_filter(pattern.substr(1), text.substr(1));
}

// The channel to the test.

class Channel {
 public:
  bool connected() const { return socket_ != loopback::kNoSocket; }

  void connect(std::function<void(std::string)> on_order) {
    wchar_t port[16];
    const DWORD length = ::GetEnvironmentVariableW(L"DUSKMIRE_STANDIN_CONTROL", port, 16);
    if (length == 0 || length >= 16) return;
    socket_ = loopback::connect(std::stoi(port));
    if (!connected()) return;
    reader_ = std::thread([this, on_order = std::move(on_order)] {
      std::string buffer;
      char piece[4096];
      for (;;) {
        const auto received = loopback::receive(socket_, piece);
        if (received <= 0) return;
        buffer.append(piece, static_cast<std::size_t>(received));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
          on_order(buffer.substr(0, end));
          buffer.erase(0, end + 1);
        }
      }
    });
    reader_.detach();  // lives as long as the process: the library is never unloaded
  }

  void report(const Json& report) {
    if (!connected()) return;
    const std::string line = report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const std::lock_guard lock(mutex_);
    loopback::send_all(socket_, line);
  }

 private:
  loopback::Socket socket_ = loopback::kNoSocket;
  std::mutex mutex_;
  std::thread reader_;
};

Channel channel;

void report(Json details) { channel.report(details); }

// Every method the launcher calls is noted, with what it passed where that says something.
void note(const char* method, Json value = nullptr) {
  report({{"event", "call"}, {"method", method}, {"value", std::move(value)}});
}

HRESULT unasked(const char* method) {
  note(method, "not implemented");
  return E_NOTIMPL;
}

// Work for the window thread, run by its message loop as the runtime's events are.

constexpr UINT kRunMessage = WM_APP + 17;
HWND message_window = nullptr;

void later(std::function<void()> work) {
  ::PostMessageW(message_window, kRunMessage, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

LRESULT CALLBACK message_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunMessage) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Runs the window thread's messages until `done` holds: how a handler's deferral is awaited.
void pump_until(const std::function<bool()>& done) {
  MSG message;
  while (!done() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// COM objects.

template <typename Interface>
class Object : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || answers(iid)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;
  virtual bool answers(REFIID iid) const { return IsEqualIID(iid, __uuidof(Interface)); }

 private:
  std::atomic<ULONG> references_{1};
};

template <typename T>
struct Ref {
  T* pointer = nullptr;
  Ref() = default;
  explicit Ref(T* adopted) : pointer(adopted) {}
  static Ref share(T* shared) {
    if (shared != nullptr) shared->AddRef();
    return Ref(shared);
  }
  Ref(const Ref& other) : pointer(other.pointer) {
    if (pointer != nullptr) pointer->AddRef();
  }
  Ref& operator=(Ref other) {
    std::swap(pointer, other.pointer);
    return *this;
  }
  ~Ref() {
    if (pointer != nullptr) pointer->Release();
  }
  T* operator->() const { return pointer; }
  T* get() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }
};

// Event subscriptions of one object, by event name.
class Subscriptions {
 public:
  explicit Subscriptions(std::string owner) : owner_(std::move(owner)) {}
  void rename(std::string owner) { owner_ = std::move(owner); }
  // Every COM interface begins with IUnknown's methods, so any handler, even one whose type is only
  // declared, is held as an IUnknown.
  template <typename Handler>
  HRESULT add(const char* event, Handler* typed_handler, EventRegistrationToken* token) {
    auto* handler = reinterpret_cast<IUnknown*>(typed_handler);
    if (handler == nullptr || token == nullptr) return E_POINTER;
    handler->AddRef();
    token->value = next_++;
    by_event_[event].emplace_back(token->value, handler);
    note((std::string("add_") + event).c_str(), owner_);
    return S_OK;
  }
  HRESULT remove(const char* event, EventRegistrationToken token) {
    auto& list = by_event_[event];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == token.value) {
        it->second->Release();
        list.erase(it);
        break;
      }
    }
    note((std::string("remove_") + event).c_str(), owner_);
    return S_OK;
  }
  std::size_t count(const char* event) const {
    const auto found = by_event_.find(event);
    return found == by_event_.end() ? 0 : found->second.size();
  }
  // Calls each handler of `event` with (sender, args), in the order they were added.
  template <typename Handler, typename Sender, typename Args>
  void fire(const char* event, Sender* sender, Args* args) {
    std::vector<Ref<IUnknown>> handlers;
    for (const auto& entry : by_event_[event]) handlers.push_back(Ref<IUnknown>::share(entry.second));
    for (const auto& handler : handlers) reinterpret_cast<Handler*>(handler.get())->Invoke(sender, args);
  }

 private:
  std::string owner_;
  std::map<std::string, std::vector<std::pair<std::int64_t, IUnknown*>>> by_event_;
  std::int64_t next_ = 1;
};

#define STANDIN_EVENT(Name, Handler)                                                                       \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override {         \
    return events_.add(#Name, handler, token);                                                             \
  }                                                                                                        \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override { return events_.remove(#Name, token); }

#define STANDIN_BOOL_SETTING(Name)                                                    \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                        \
    if (value == nullptr) return E_POINTER;                                           \
    *value = flag(#Name);                                                             \
    return S_OK;                                                                      \
  }                                                                                   \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                         \
    flags_[#Name] = value != FALSE;                                                   \
    note("put_" #Name, value != FALSE);                                               \
    return S_OK;                                                                      \
  }

class Deferral final : public Object<ICoreWebView2Deferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    completed = true;
    return S_OK;
  }
  bool completed = false;
};

// Event arguments that may be deferred: the runtime goes on once the handlers have returned and
// every deferral taken has been completed.
class Deferrable {
 protected:
  HRESULT defer(ICoreWebView2Deferral** out) {
    if (out == nullptr) return E_POINTER;
    auto* deferral = new Deferral;
    deferral->AddRef();
    deferrals_.emplace_back(deferral);
    *out = deferral;
    return S_OK;
  }

 public:
  void await_deferrals() {
    pump_until([this] {
      for (const auto& deferral : deferrals_) {
        if (!deferral->completed) return false;
      }
      return true;
    });
  }
  bool deferred() const { return !deferrals_.empty(); }

 private:
  std::vector<Ref<Deferral>> deferrals_;
};

class HeaderIterator final : public Object<ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(std::vector<std::pair<std::wstring, std::wstring>> headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    hand_out(headers_[at_].first, name);
    return hand_out(headers_[at_].second, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    *has = at_ < headers_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    if (at_ < headers_.size()) ++at_;
    *has = at_ < headers_.size();
    return S_OK;
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> headers_;
  std::size_t at_ = 0;
};

// Header names compare without regard to case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

class HeaderList {
 public:
  std::optional<std::wstring> find(std::wstring_view name) const {
    for (const auto& [key, value] : entries) {
      if (same_name(key, name)) return value;
    }
    return std::nullopt;
  }
  HRESULT get(LPCWSTR name, LPWSTR* value) const {
    const auto found = find(name == nullptr ? L"" : name);
    if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return hand_out(*found, value);
  }
  HRESULT contains(LPCWSTR name, BOOL* value) const {
    *value = find(name == nullptr ? L"" : name).has_value();
    return S_OK;
  }
  HRESULT matching(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) const {
    std::vector<std::pair<std::wstring, std::wstring>> selected;
    for (const auto& entry : entries) {
      if (name == nullptr || same_name(entry.first, name)) selected.push_back(entry);
    }
    *out = new HeaderIterator(std::move(selected));
    return S_OK;
  }
  std::vector<std::pair<std::wstring, std::wstring>> entries;
};

class RequestHeaders final : public Object<ICoreWebView2HttpRequestHeaders> {
 public:
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override { return list_.get(name, value); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
    return list_.matching(name, out);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override { return list_.contains(name, value); }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    note("ICoreWebView2HttpRequestHeaders::SetHeader", text_of(name) + ": " + text_of(value));
    list_.entries.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) override {
    return unasked("ICoreWebView2HttpRequestHeaders::RemoveHeader");
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    return list_.matching(nullptr, out);
  }

 private:
  HeaderList list_;
};

class ResponseHeaders final : public Object<ICoreWebView2HttpResponseHeaders> {
 public:
  // "Name: value" lines separated by CR LF, as CreateWebResourceResponse takes them.
  explicit ResponseHeaders(std::wstring_view text) {
    while (!text.empty()) {
      const auto end = text.find(L"\r\n");
      const std::wstring_view line = text.substr(0, end);
      const auto colon = line.find(L':');
      if (colon != std::wstring_view::npos) {
        std::wstring_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
        list_.entries.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
      }
      if (end == std::wstring_view::npos) break;
      text.remove_prefix(end + 2);
    }
  }
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    note("ICoreWebView2HttpResponseHeaders::AppendHeader", text_of(name) + ": " + text_of(value));
    list_.entries.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override { return list_.contains(name, value); }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override { return list_.get(name, value); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
    return list_.matching(name, out);
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    return list_.matching(nullptr, out);
  }
  const HeaderList& list() const { return list_; }

 private:
  HeaderList list_;
};

class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring_view headers)
      : content_(Ref<IStream>::share(content)), status_(status), reason_(std::move(reason)),
        headers_(new ResponseHeaders(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    *out = content_.get();
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    note("ICoreWebView2WebResourceResponse::put_Content");
    content_ = Ref<IStream>::share(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
    headers_->AddRef();
    *out = headers_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    note("ICoreWebView2WebResourceResponse::put_StatusCode", status);
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return hand_out(reason_, out); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    note("ICoreWebView2WebResourceResponse::put_ReasonPhrase", text_of(reason));
    reason_ = reason == nullptr ? L"" : reason;
    return S_OK;
  }

  // What the page receives: the whole body, read from the stream as the runtime reads it.
  std::string body() const {
    std::string bytes;
    if (!content_) return bytes;
    const LARGE_INTEGER start{};
    content_->Seek(start, STREAM_SEEK_SET, nullptr);
    char piece[65536];
    ULONG read = 0;
    while (SUCCEEDED(content_->Read(piece, sizeof piece, &read)) && read > 0) bytes.append(piece, read);
    return bytes;
  }
  int status() const { return status_; }
  const std::wstring& reason() const { return reason_; }
  const HeaderList& headers() const { return headers_->list(); }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  Ref<ResponseHeaders> headers_;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring uri, std::wstring method)
      : uri_(std::move(uri)), method_(std::move(method)), headers_(new RequestHeaders) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return unasked("ICoreWebView2WebResourceRequest::put_Uri"); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return hand_out(method_, out); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override {
    return unasked("ICoreWebView2WebResourceRequest::put_Method");
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    *out = nullptr;  // the page's requests here carry no body
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override {
    return unasked("ICoreWebView2WebResourceRequest::put_Content");
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    headers_->AddRef();
    *out = headers_.get();
    return S_OK;
  }

 private:
  std::wstring uri_;
  std::wstring method_;
  Ref<RequestHeaders> headers_;
};

class ResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs>, public Deferrable {
 public:
  ResourceRequestedArgs(std::wstring uri, std::wstring method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(new Request(std::move(uri), std::move(method))), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    *out = response_.get();
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Ref<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    *out = context_;
    return S_OK;
  }
  // Only responses made by this runtime's environment can be read; any other is a fault.
  Response* response() const { return static_cast<Response*>(response_.get()); }

 private:
  Ref<Request> request_;
  Ref<ICoreWebView2WebResourceResponse> response_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user_initiated, UINT64 id)
      : uri_(std::move(uri)), user_initiated_(user_initiated), id_(id), headers_(new RequestHeaders) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_initiated_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override {
    headers_->AddRef();
    *out = headers_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    *out = id_;
    return S_OK;
  }
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  bool user_initiated_;
  UINT64 id_;
  Ref<RequestHeaders> headers_;
};

class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = success_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    *out = id_;
    return S_OK;
  }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return hand_out(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return hand_out(wide(Json(text_).dump(-1, ' ', false, Json::error_handler_t::replace)), out);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override { return hand_out(wide(text_), out); }

 private:
  std::wstring source_;
  std::string text_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs>, public Deferrable {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    note("ICoreWebView2NewWindowRequestedEventArgs::put_NewWindow");
    new_window = Ref<ICoreWebView2>::share(window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    *out = new_window.get();
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return unasked("ICoreWebView2NewWindowRequestedEventArgs::get_WindowFeatures");
  }
  Ref<ICoreWebView2> new_window;
  BOOL handled = FALSE;

 private:
  std::wstring uri_;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class DownloadStartingArgs final : public Object<ICoreWebView2DownloadStartingEventArgs>, public Deferrable {
 public:
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override {
    return unasked("ICoreWebView2DownloadStartingEventArgs::get_DownloadOperation");
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override { return hand_out(path, out); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
    note("ICoreWebView2DownloadStartingEventArgs::put_ResultFilePath", text_of(value));
    path = value == nullptr ? L"" : value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  std::wstring path = L"C:\\users\\Public\\Downloads\\download.bin";
};

class Settings final : public Object<ICoreWebView2Settings8> {
 public:
  STANDIN_BOOL_SETTING(IsScriptEnabled)
  STANDIN_BOOL_SETTING(IsWebMessageEnabled)
  STANDIN_BOOL_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_BOOL_SETTING(IsStatusBarEnabled)
  STANDIN_BOOL_SETTING(AreDevToolsEnabled)
  STANDIN_BOOL_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_BOOL_SETTING(AreHostObjectsAllowed)
  STANDIN_BOOL_SETTING(IsZoomControlEnabled)
  STANDIN_BOOL_SETTING(IsBuiltInErrorPageEnabled)
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* out) override { return hand_out(L"Mozilla/5.0 stand-in", out); }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    note("put_UserAgent", text_of(value));
    return S_OK;
  }
  STANDIN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled)
  STANDIN_BOOL_SETTING(IsPasswordAutosaveEnabled)
  STANDIN_BOOL_SETTING(IsGeneralAutofillEnabled)
  STANDIN_BOOL_SETTING(IsPinchZoomEnabled)
  STANDIN_BOOL_SETTING(IsSwipeNavigationEnabled)
  HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS*) override {
    return unasked("get_HiddenPdfToolbarItems");
  }
  HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS) override {
    return unasked("put_HiddenPdfToolbarItems");
  }
  STANDIN_BOOL_SETTING(IsReputationCheckingRequired)

 protected:
  bool answers(REFIID iid) const override {
    for (const IID& known : {IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                             IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6,
                             IID_ICoreWebView2Settings7, IID_ICoreWebView2Settings8}) {
      if (IsEqualIID(iid, known)) return true;
    }
    return false;
  }

 private:
  // Every setting is on until the launcher turns it off, as in a fresh runtime.
  BOOL flag(const char* name) const {
    const auto found = flags_.find(name);
    return found == flags_.end() || found->second;
  }
  std::map<std::string, bool> flags_;
};

class Environment;

// One web view: the launcher's, a second one it makes, or a pop-up the runtime opens by itself.
class View final : public Object<ICoreWebView2_4> {
 public:
  View(Environment* environment, int id)
      : environment_(environment), id_(id), settings_(new Settings), events_("view " + std::to_string(id)) {}

  int id() const { return id_; }
  Subscriptions& events() { return events_; }
  std::size_t scripts() const { return scripts_.size(); }
  const std::string& source() const { return source_; }
  bool closed = false;

  // The page's part.
  void load(const std::wstring& uri, bool user_initiated, bool may_hold);
  void post_message(const Json& order);
  // A request the page makes from script (fetch), for `uri`.
  void fetch(const std::wstring& uri, const std::wstring& method) {
    request(uri, method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH);
  }
  void open_new_window(const std::wstring& uri);
  void start_download(const std::wstring& uri);
  void fail_browser_process();
  // The page's process ends: the runtime puts an error page in its place.
  void fail_render_process();
  // The page's process does not answer; what is sent to it waits, and is lost if it is reloaded.
  void report_unresponsive();
  void complete_held_navigation();

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings_->AddRef();
    *out = settings_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return hand_out(wide(source_), out); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    note("Navigate", text_of(uri));
    const std::wstring address = uri == nullptr ? L"" : uri;
    later([self = Ref<View>::share(this), address] { self->load(address, false, true); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return unasked("NavigateToString"); }
  STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  STANDIN_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
  STANDIN_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  STANDIN_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    std::string text = text_of(script);
    report({{"event", "script_added"}, {"view", id_}, {"script", text}});
    // Completed on a later message than any the caller posts right after the call (a Navigate's):
    // only from then on does a new document run the script.
    later([self = Ref<View>::share(this), text = std::move(text),
           handler = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler)] {
      later([self, text, handler] {
        self->scripts_.push_back(text);
        report({{"event", "script_active"}, {"view", self->id_}});
        const std::wstring script_id = std::to_wstring(self->scripts_.size());
        if (handler) handler->Invoke(S_OK, script_id.c_str());
      });
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return unasked("RemoveScriptToExecuteOnDocumentCreated");
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return unasked("CapturePreview");
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    report({{"event", "reload"}, {"view", id_}, {"uri", source_}});
    reloading_ = true;
    later([self = Ref<View>::share(this), uri = wide(source_)] {
      self->load(uri, false, false);
      self->reloading_ = false;
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    note("PostWebMessageAsJson", text_of(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    note("PostWebMessageAsString", text_of(text));
    return S_OK;
  }
  STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return unasked("CallDevToolsProtocolMethod");
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    *out = ::GetCurrentProcessId();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return unasked("GoBack"); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return unasked("GoForward"); }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                             ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return unasked("GetDevToolsProtocolEventReceiver");
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return unasked("Stop"); }
  STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  STANDIN_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override { return hand_out(L"Duskmire", out); }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
    return unasked("AddHostObjectToScript");
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
    return unasked("RemoveHostObjectFromScript");
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return unasked("OpenDevToolsWindow"); }
  STANDIN_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    note("AddWebResourceRequestedFilter", {{"uri", text_of(uri)}, {"context", static_cast<int>(context)}});
    filters_.emplace_back(uri == nullptr ? L"" : uri, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR,
                                                             const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return unasked("RemoveWebResourceRequestedFilter");
  }
  STANDIN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
  // ICoreWebView2_2
  STANDIN_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler)
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return unasked("NavigateWithWebResourceRequest");
  }
  STANDIN_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler)
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override {
    return unasked("get_CookieManager");
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** out) override;
  // ICoreWebView2_3
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override {
    return unasked("TrySuspend");
  }
  HRESULT STDMETHODCALLTYPE Resume() override { return unasked("Resume"); }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR,
                                                              COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return unasked("SetVirtualHostNameToFolderMapping");
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override {
    return unasked("ClearVirtualHostNameToFolderMapping");
  }
  // ICoreWebView2_4
  STANDIN_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)
  STANDIN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler)

 protected:
  bool answers(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2) || IsEqualIID(iid, IID_ICoreWebView2_2) ||
           IsEqualIID(iid, IID_ICoreWebView2_3) || IsEqualIID(iid, IID_ICoreWebView2_4);
  }

 private:
  struct Served {
    bool answered = false;
    int status = 0;
    std::string content_type;
    std::string body;
  };
  Served request(const std::wstring& uri, const std::wstring& method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
  // The secret of the transport the document now in the view runs, or nothing.
  std::string transport_secret() const;
  // A script sent now never runs in the page: its process is gone, does not answer (and what waits
  // for it goes when it is replaced), or is being replaced.
  bool lost_in_page_process() const { return render_exited_ || hung_ || reloading_; }

  Environment* environment_;
  int id_;
  Ref<Settings> settings_;
  Subscriptions events_;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  std::vector<std::string> scripts_;  // those in effect for new documents
  std::vector<std::string> document_scripts_;  // those the document now in the view ran
  std::string source_ = "about:blank";
  // Whether the document now in the view came from the launcher's own handler.
  bool document_from_host_ = false;
  // The page's process: gone (an error page shows), not answering, or being replaced by a reload.
  bool render_exited_ = false;
  bool hung_ = false;
  bool reloading_ = false;
  UINT64 navigations_ = 0;
  std::function<void()> held_;
};

class Controller final : public Object<ICoreWebView2Controller2> {
 public:
  Controller(View* view, HWND parent)
      : events_("controller " + std::to_string(view->id())),
        view_(Ref<View>::share(view)),
        parent_(parent),
        made_hidden_(::IsWindowVisible(parent) == FALSE),
        takes_input_(!made_hidden_) {}
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    *out = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    note("put_IsVisible", {{"view", view_->id()}, {"visible", value != FALSE}});
    visible_ = value;
    // Made under a hidden parent, the view wakes only to IsVisible set once the parent shows.
    if (value && !takes_input_ && ::IsWindowVisible(parent_)) {
      takes_input_ = true;
      report({{"event", "input_ready"}, {"view", view_->id()}});
    }
    return S_OK;
  }
  // Whether a click into the view now would reach the page.
  bool takes_input() const { return takes_input_ && visible_ && ::IsWindowVisible(parent_); }
  bool made_hidden() const { return made_hidden_; }
  int view_id() const { return view_->id(); }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    *out = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    note("put_Bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom});
    bounds_ = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override {
    *out = 1.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
    note("put_ZoomFactor", value);
    return S_OK;
  }
  STANDIN_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double) override { return put_Bounds(bounds); }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    note("MoveFocus", static_cast<int>(reason));
    return S_OK;
  }
  STANDIN_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
  STANDIN_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
  STANDIN_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
  STANDIN_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    *out = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    note("put_ParentWindow", reinterpret_cast<std::uintptr_t>(parent));
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    note("NotifyParentWindowPositionChanged", {{"view", view_->id()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    report({{"event", "controller_closed"}, {"view", view_->id()}, {"parent_is_window", ::IsWindow(parent_) != FALSE}});
    view_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
    *out = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    note("put_DefaultBackgroundColor", {value.A, value.R, value.G, value.B});
    background_ = value;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2Controller) || IsEqualIID(iid, IID_ICoreWebView2Controller2);
  }

 private:
  Subscriptions events_;
  Ref<View> view_;
  HWND parent_;
  bool made_hidden_;
  bool takes_input_;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  Environment() : events_("environment") {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    later([self = Ref<Environment>::share(this), parent,
           handler = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler)] {
      Ref<View> view(self->new_view());
      Ref<Controller> controller(new Controller(view.get(), parent));
      self->controllers_.push_back(controller);
      report({{"event", "controller"},
              {"view", view->id()},
              {"parent", reinterpret_cast<std::uintptr_t>(parent)},
              {"parent_is_window", ::IsWindow(parent) != FALSE},
              {"parent_visible", !controller->made_hidden()}});
      handler->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new Response(content, status, reason == nullptr ? L"" : reason, headers == nullptr ? L"" : headers);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override { return hand_out(kVersion, out); }
  STANDIN_EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler)

  View* new_view() {
    auto* view = new View(this, static_cast<int>(views_.size()) + 1);
    views_.push_back(Ref<View>::share(view));
    return view;
  }
  // The launcher's own view: the first it made.
  View* main_view() const { return views_.empty() ? nullptr : views_.front().get(); }
  View* view(int id) const {
    return id >= 1 && static_cast<std::size_t>(id) <= views_.size() ? views_[static_cast<std::size_t>(id) - 1].get()
                                                                     : nullptr;
  }
  View* find(ICoreWebView2* view) const {
    for (const auto& known : views_) {
      if (static_cast<ICoreWebView2*>(known.get()) == view) return known.get();
    }
    return nullptr;
  }
  // The controller of view `id`, in the order the views were made.
  Controller* controller(int id) const {
    for (const auto& known : controllers_) {
      if (known->view_id() == id) return known.get();
    }
    return nullptr;
  }

 private:
  Subscriptions events_;
  std::vector<Ref<View>> views_;
  std::vector<Ref<Controller>> controllers_;
};

Environment* the_environment = nullptr;
// The first navigation of the first view waits for the test's word, when there is a test.
bool completion_ordered = false;

HRESULT View::get_Environment(ICoreWebView2Environment** out) {
  environment_->AddRef();
  *out = environment_;
  return S_OK;
}

View::Served View::request(const std::wstring& uri, const std::wstring& method,
                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  Json record{{"event", "resource"},
              {"view", id_},
              {"uri", utf8(uri)},
              {"method", utf8(method)},
              {"context", static_cast<int>(context)}};
  bool filtered = false;
  for (const auto& [pattern, filter_context] : filters_) {
    filtered = filtered || ((filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context) &&
                            matches_filter(pattern, uri));
  }
  Served served;
  if (filtered && events_.count("WebResourceRequested") > 0) {
    Ref<ResourceRequestedArgs> args(new ResourceRequestedArgs(uri, method, context));
    events_.fire<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested", this, args.get());
    record["deferred"] = args->deferred();
    args->await_deferrals();
    if (const Response* response = args->response()) {
      const auto type = response->headers().find(L"Content-Type");
      record["reason"] = utf8(response->reason());
      record["csp"] = utf8(response->headers().find(L"Content-Security-Policy").value_or(L""));
      if (type && !type->empty()) {
        served = {true, response->status(), utf8(*type), response->body()};
      } else {
        // What the runtime does with a custom response that names no type: the request fails.
        record["failed"] = "no Content-Type";
      }
    }
  }
  // Anything no handler answered would go to the network; the launcher's origin never resolves
  // there, and the tests' other addresses are not fetched.
  record["answered"] = served.answered;
  if (served.answered) {
    record["status"] = served.status;
    record["content_type"] = served.content_type;
    record["size"] = served.body.size();
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT) record["body"] = served.body;
  }
  report(record);
  return served;
}

void View::load(const std::wstring& uri, bool user_initiated, bool may_hold) {
  if (closed) return;
  const UINT64 navigation = ++navigations_;
  Ref<NavigationStartingArgs> starting(new NavigationStartingArgs(uri, user_initiated, navigation));
  events_.fire<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting", this, starting.get());
  report({{"event", "navigation_starting"}, {"view", id_}, {"uri", utf8(uri)}, {"cancelled", starting->cancel != FALSE}});
  if (starting->cancel) {
    // A cancelled navigation ends too, unsuccessfully, and leaves the document as it was.
    Ref<NavigationCompletedArgs> ended(
        new NavigationCompletedArgs(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, navigation));
    events_.fire<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", this, ended.get());
    return;
  }

  source_ = utf8(uri);
  const Served document = request(uri, L"GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  document_from_host_ = document.answered;
  // A new document, in a page process that answers: it runs the scripts in effect now.
  document_scripts_ = scripts_;
  render_exited_ = false;
  hung_ = false;
  if (document.answered && document.status == 200) {
    // Every file the document names on its own origin, as the page's loading would ask for them.
    static const std::regex reference(R"re((?:src|href)="([^"]+)")re");
    const std::string origin = origin_of(source_);
    for (std::sregex_iterator it(document.body.begin(), document.body.end(), reference), end; it != end; ++it) {
      std::string address = (*it)[1].str();
      if (address.starts_with("/") && !address.starts_with("//")) address = origin + address;
      else if (address.starts_with("./")) address = origin + address.substr(1);
      else if (address.find("://") == std::string::npos) continue;
      if (origin_of(address) != origin) continue;
      const auto context = address.ends_with(".js")    ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT
                           : address.ends_with(".css") ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET
                                                       : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
      request(wide(address), L"GET", context);
    }
  }
  const bool success = document.answered && document.status >= 200 && document.status < 300;
  held_ = [self = Ref<View>::share(this), success, navigation] {
    Ref<NavigationCompletedArgs> completed(new NavigationCompletedArgs(
        success, success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED,
        navigation));
    self->events_.fire<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", self.get(), completed.get());
    report({{"event", "navigation_completed"},
            {"view", self->id_},
            {"uri", self->source_},
            {"success", success},
            {"transport", !self->transport_secret().empty()}});
  };
  if (may_hold && navigation == 1 && this == the_environment->main_view() && channel.connected() &&
      !completion_ordered) {
    report({{"event", "navigation_held"}, {"view", id_}});
    return;
  }
  complete_held_navigation();
}

void View::complete_held_navigation() {
  auto finish = std::move(held_);
  held_ = nullptr;
  if (finish) finish();
}

std::string View::transport_secret() const {
  for (const auto& script : document_scripts_) {
    const auto marker = script.find(duskmire::bridge::kTransportSecretMarker);
    if (marker == std::string::npos) continue;
    // The secret is a JSON string: read exactly one value from there.
    const auto start = marker + duskmire::bridge::kTransportSecretMarker.size();
    const auto end = script.find(';', start);
    const auto secret = Json::parse(script.substr(start, end - start), nullptr, false);
    if (secret.is_string()) return secret.get<std::string>();
  }
  return {};
}

void View::post_message(const Json& order) {
  Json message = order.value("message", Json::object());
  if (order.value("secret", false) && message.is_object()) {
    // Only the transport knows the secret: a document that runs none cannot post this.
    const std::string secret = transport_secret();
    if (secret.empty()) {
      report({{"event", "posted"}, {"view", id_}, {"transport", false}, {"message", message}});
      return;
    }
    message["secret"] = secret;
  }
  const std::string text = message.is_string() ? message.get<std::string>() : message.dump();
  const std::string source = order.value("source", source_);
  Ref<WebMessageArgs> args(new WebMessageArgs(wide(source), text));
  events_.fire<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived", this, args.get());
  report({{"event", "posted"}, {"view", id_}, {"source", source}, {"message", text},
          {"handlers", events_.count("WebMessageReceived")}});
}

HRESULT View::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  const std::string text = text_of(script);
  // The form the launcher delivers in: a guard on the document's origin, then the call.
  static const std::regex delivery(
      R"re(^if\(location\.origin===("[^"]*")&&window\.__duskmireDeliver\)window\.__duskmireDeliver\(([\s\S]*)\)$)re");
  std::smatch parts;
  Json record{{"event", "delivery"}, {"view", id_}};
  if (std::regex_match(text, parts, delivery)) {
    const auto guard = Json::parse(parts[1].str(), nullptr, false);
    const auto batch = Json::parse(parts[2].str(), nullptr, false);
    const bool guarded = guard.is_string();
    record["guard"] = guarded ? guard : Json(nullptr);
    record["batch"] = batch.is_discarded() ? Json(parts[2].str()) : batch;
    // The guard lets the call run only in a document of that origin, and the bridge script is
    // there only in a document the launcher served.
    record["reached_page"] = guarded && origin_of(source_) == guard.get<std::string>() && document_from_host_ &&
                             !lost_in_page_process();
  } else {
    record["script"] = text;
    record["reached_page"] = false;
  }
  if (lost_in_page_process()) record["lost"] = true;
  report(record);
  later([handler = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler)] {
    if (handler) handler->Invoke(S_OK, L"null");
  });
  return S_OK;
}

void View::open_new_window(const std::wstring& uri) {
  Ref<NewWindowArgs> args(new NewWindowArgs(uri));
  events_.fire<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested", this, args.get());
  args->await_deferrals();
  Json record{{"event", "new_window"}, {"uri", utf8(uri)}, {"handled", args->handled != FALSE},
              {"own_view", static_cast<bool>(args->new_window)}};
  View* target = nullptr;
  if (args->new_window) {
    target = the_environment->find(args->new_window.get());
  } else if (!args->handled) {
    target = the_environment->new_view();  // the runtime's own pop-up window
  }
  if (target != nullptr) {
    target->load(uri, true, false);
    record["view"] = target->id();
    record["scripts"] = target->scripts();
    record["message_handlers"] = target->events().count("WebMessageReceived");
    record["resource_handlers"] = target->events().count("WebResourceRequested");
  }
  report(record);
}

void View::start_download(const std::wstring& uri) {
  Ref<DownloadStartingArgs> args(new DownloadStartingArgs);
  events_.fire<ICoreWebView2DownloadStartingEventHandler>("DownloadStarting", this, args.get());
  args->await_deferrals();
  report({{"event", "download"}, {"uri", utf8(uri)}, {"handlers", events_.count("DownloadStarting")},
          {"cancelled", args->cancel != FALSE}, {"handled", args->handled != FALSE}, {"path", utf8(args->path)}});
}

void View::fail_browser_process() {
  Ref<ProcessFailedArgs> args(new ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
  report({{"event", "process_failed"}, {"view", id_}, {"handlers", events_.count("ProcessFailed")}});
  events_.fire<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", this, args.get());
}

void View::fail_render_process() {
  render_exited_ = true;
  document_from_host_ = false;  // the runtime's error page
  document_scripts_.clear();
  Ref<ProcessFailedArgs> args(new ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  events_.fire<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", this, args.get());
  // After the handlers: a reload they asked for is reported before this.
  report({{"event", "render_process_exited"}, {"view", id_}});
}

void View::report_unresponsive() {
  hung_ = true;
  Ref<ProcessFailedArgs> args(new ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE));
  events_.fire<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", this, args.get());
  report({{"event", "render_process_unresponsive"}, {"view", id_}});
}

// An order from the test, on the window thread.
void obey(const std::string& line) {
  const auto order = Json::parse(line, nullptr, false);
  const std::string what = order.is_object() ? order.value("do", "") : "";
  if (what == "complete_navigation") {
    completion_ordered = true;
    if (the_environment != nullptr && the_environment->main_view() != nullptr) {
      the_environment->main_view()->complete_held_navigation();
    }
    return;
  }
  View* const view = the_environment == nullptr ? nullptr : the_environment->view(order.value("view", 1));
  if (view == nullptr) {
    report({{"event", "refused"}, {"order", line}, {"why", "no such view"}});
  } else if (what == "post") {
    view->post_message(order);
  } else if (what == "navigate") {
    view->load(wide(order.value("uri", "")), true, false);
  } else if (what == "fetch") {
    view->fetch(wide(order.value("uri", "")), wide(order.value("method", "GET")));
  } else if (what == "input") {
    const Controller* controller = the_environment->controller(view->id());
    report({{"event", "input"}, {"view", view->id()}, {"taken", controller != nullptr && controller->takes_input()}});
  } else if (what == "render_exit") {
    view->fail_render_process();
  } else if (what == "unresponsive") {
    view->report_unresponsive();
  } else if (what == "new_window") {
    view->open_new_window(wide(order.value("uri", "")));
  } else if (what == "download") {
    view->start_download(wide(order.value("uri", "")));
  } else if (what == "crash") {
    view->fail_browser_process();
  } else {
    report({{"event", "refused"}, {"order", line}, {"why", "unknown order"}});
  }
}

void start_once() {
  if (message_window != nullptr) return;
  // Never unloaded: the channel's reader runs this library's code until the process ends.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&start_once), &self);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = message_window_procedure;
  window_class.hInstance = self;
  window_class.lpszClassName = L"DuskmireStandinRuntime";
  ::RegisterClassW(&window_class);
  message_window = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self,
                                     nullptr);
  channel.connect([](std::string line) { later([line = std::move(line)] { obey(line); }); });
  report({{"event", "hello"}, {"process", ::GetCurrentProcessId()}});
}

std::string option_text(ICoreWebView2EnvironmentOptions* options,
                        HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*), bool& ok) {
  LPWSTR value = nullptr;
  ok = SUCCEEDED((options->*get)(&value)) && value != nullptr && *value != L'\0';
  std::string text = text_of(value);
  ::CoTaskMemFree(value);
  return text;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtime_type, PCWSTR user_data_folder, IUnknown* options_object,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  start_once();
  if (handler == nullptr) return E_POINTER;
  Ref<ICoreWebView2EnvironmentOptions> options;
  if (options_object != nullptr) {
    options_object->QueryInterface(IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&options.pointer));
  }
  Json record{{"event", "environment"}, {"runtime_type", runtime_type}, {"user_data_folder", text_of(user_data_folder)}};
  bool has_version = false;
  if (options) {
    bool ignored = false;
    record["target_version"] = option_text(options.get(), &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion, has_version);
    record["arguments"] = option_text(options.get(), &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments, ignored);
    record["language"] = option_text(options.get(), &ICoreWebView2EnvironmentOptions::get_Language, ignored);
  }
  // As the runtime does: options that name no target version are refused.
  record["accepted"] = has_version;
  report(record);
  if (!has_version) return E_INVALIDARG;

  if (the_environment == nullptr) the_environment = new Environment;  // lives as long as the process
  later([handler = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler)] {
    handler->Invoke(S_OK, the_environment);
  });
  return S_OK;
}
