// The real duskmire.exe under Wine, in a real window on the X display that Wine's X11 driver draws
// into, against the stand-in WebView2 runtime (tests/windows/webview2_standin/), which plays the
// page and reports what the launcher asked of it. The windows and message boxes are found from
// this program as any program on the same desktop would find them.
#include <gtest/gtest.h>

// cpp-httplib brings winsock2.h, which must come before windows.h.
#include <httplib.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <shlobj.h>

#include "app/app.hpp"
#include "bridge/bridge_script.hpp"
#include "bridge/transport_script.hpp"
#include "bridge/webview2_scripts.hpp"
#include "launcher_harness.hpp"
#include "shell/page_server.hpp"
#include "shell/runtime_check.hpp"
#include "loopback/exclusive_port.hpp"
#include "support/files.hpp"
#include "support/loopback_socket.hpp"
#include "support/recording_context.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://duskmire.invalid";
constexpr wchar_t kClientState[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The port of an address "http://127.0.0.1:PORT/...".
int port_of(const std::string& address) {
  const auto colon = address.find(':', address.find("://") + 3);
  return std::stoi(address.substr(colon + 1));
}

std::string path_of(const std::string& address) {
  const auto slash = address.find('/', address.find("://") + 3);
  return slash == std::string::npos ? "/" : address.substr(slash);
}

bool have_display() { return ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }

// A loopback HTTP server on a fixed port, as the test build's addresses name them.
class FixedPortServer {
 public:
  explicit FixedPortServer(int port) : port_(port) {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      const std::lock_guard lock(mutex_);
      paths_.push_back(request.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~FixedPortServer() {
    if (!thread_.joinable()) return;
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    server_.stop();
    thread_.join();
  }
  httplib::Server& routes() { return server_; }
  // Starts answering; false at once when another server listens on the port (another checkout's
  // suite, say: the launcher would reach that one). A port that is only not free again yet is
  // waited for.
  bool start() {
    use_exclusive_port(server_);
    bool listened_on = false;
    bound_ = eventually([&] {
      if (server_.bind_to_port("127.0.0.1", port_)) return true;
      const auto probe = loopback::connect(port_);
      listened_on = probe != loopback::kNoSocket;
      loopback::close(probe);
      return listened_on;
    }) && !listened_on;
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
    return bound_;
  }
  std::vector<std::string> paths() {
    const std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The deliveries' items, in the order the page met them.
std::vector<Json> delivered_items(const StandinChannel& standin) {
  std::vector<Json> items;
  for (const auto& delivery : standin.reports_of("delivery")) {
    if (!delivery.contains("batch") || !delivery["batch"].is_array()) continue;
    for (const auto& item : delivery["batch"]) items.push_back(item);
  }
  return items;
}

// A call the stand-in noted: `method` with exactly `value`.
std::function<bool(const Json&)> noted(std::string method, Json value) {
  return [method = std::move(method), value = std::move(value)](const Json& report) {
    return report.value("event", "") == "call" && report.value("method", "") == method && report["value"] == value;
  };
}

// The user's local application-data folder (%LOCALAPPDATA%), as Windows names it to this user.
std::string local_app_data() {
  PWSTR folder = nullptr;
  std::string text;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) text = utf8(folder);
  ::CoTaskMemFree(folder);
  return text;
}

bool is_result_of(const Json& item, int id) {
  return item.value("kind", "") == "result" && item.value("id", -1) == id;
}

Json call(int id, const std::string& method, std::vector<std::string> arguments) {
  return {{"id", id}, {"object", "App"}, {"method", method}, {"args", arguments}};
}

// One start of the launcher against the stand-in, in a player's folder of its own.
class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display: run under xvfb-run with DUSKMIRE_WINE_DISPLAY=1";
  }

  void start(std::map<std::wstring, std::optional<std::wstring>> environment = {}) {
    environment.try_emplace(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", windows_path(DUSKMIRE_STANDIN_RUNTIME).wstring());
    environment.try_emplace(L"DUSKMIRE_STANDIN_CONTROL", std::to_wstring(standin.port()));
    launcher.emplace(windows_path(DUSKMIRE_LAUNCHER), player.path(), environment);
  }

  // The launcher's window, once the stand-in holds the first navigation: still hidden then.
  HWND await_hidden_window() {
    if (!standin.await_event("navigation_held")) return nullptr;
    return await_window(launcher->id(), L"Duskmire");
  }

  // Lets the page finish loading and waits for the window to show.
  HWND open_page() {
    const HWND window = await_hidden_window();
    standin.order({{"do", "complete_navigation"}});
    if (window == nullptr || !eventually([window] { return ::IsWindowVisible(window) != FALSE; })) {
      ADD_FAILURE() << "waited " << kPatience.count() << " s for the launcher's window to show";
    }
    return window;
  }

  // The result the page got for call `id`; fails naming the call when none came.
  std::optional<Json> await_result(int id) {
    const auto delivery = standin.await("the result of call " + std::to_string(id), [id](const Json& report) {
      if (report.value("event", "") != "delivery" || !report["batch"].is_array()) return false;
      return std::any_of(report["batch"].begin(), report["batch"].end(),
                         [id](const Json& item) { return is_result_of(item, id); });
    });
    if (!delivery) return std::nullopt;
    for (const auto& item : (*delivery)["batch"]) {
      if (is_result_of(item, id)) return item["value"];
    }
    return std::nullopt;
  }

  void post(const Json& message, bool with_secret = true, const std::string& source = std::string(kOrigin) + "/") {
    standin.order({{"do", "post"}, {"message", message}, {"secret", with_secret}, {"source", source}});
  }

  TempDir player;
  StandinChannel standin;
  std::optional<LauncherProcess> launcher;
};

TEST_F(LauncherWindow, ShowsTheCentredWindowOnceThePageHasLoadedAndEndsWithStatusZeroWhenClosed) {
  start();
  const HWND window = await_hidden_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window)) << "the window showed before the first navigation completed";
  standin.order({{"do", "complete_navigation"}});
  ASSERT_TRUE(eventually([window] { return ::IsWindowVisible(window) != FALSE; }))
      << "waited " << kPatience.count() << " s for the window to show after the first navigation completed";

  // 1100 by 820 at 96 dpi, outer size, scaled by the monitor's dpi; centred in the work area.
  const UINT dpi = ::GetDpiForWindow(window);
  RECT frame{};
  ::GetWindowRect(window, &frame);
  MONITORINFO monitor{sizeof monitor};
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  EXPECT_EQ(frame.right - frame.left, ::MulDiv(1100, static_cast<int>(dpi), 96)) << "at " << dpi << " dpi";
  EXPECT_EQ(frame.bottom - frame.top, ::MulDiv(820, static_cast<int>(dpi), 96)) << "at " << dpi << " dpi";
  EXPECT_NEAR(frame.left - work.left, work.right - frame.right, 1) << "not centred across the work area";
  EXPECT_NEAR(frame.top - work.top, work.bottom - frame.bottom, 1) << "not centred down the work area";

  // The runtime was found through the variable. The target version is the one the SDK of our
  // declarations names (its own options object answers it), not the version found (120.0.2210.91).
  const auto environment = standin.await_event("environment");
  ASSERT_TRUE(environment);
  EXPECT_EQ((*environment)["runtime_type"], 1) << "a fixed-version runtime";
  EXPECT_EQ((*environment)["target_version"], "136.0.3240.44");
  // The profile is the executable's own folder in the local application data, which never roams.
  const std::string profile = (*environment)["user_data_folder"];
  EXPECT_EQ(profile, local_app_data() + "\\duskmire.exe");

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(launcher->await_exit(), 0u) << "closing the window ends the launcher with status 0";
  EXPECT_FALSE(standin.reports_of("controller_closed").empty()) << "the web view was closed on the way out";
}

// A web view made under a hidden window can stay blank and deaf once the window shows; minimised it
// would go on drawing while the game runs; moved, its pop-up parts (drop-downs, IME windows) and
// accessibility positions would stay behind; closed after its window has gone, it closes into
// nothing.
TEST_F(LauncherWindow, ItsWebViewTakesInputOnceShownFollowsMovesHidesWhenMinimisedAndClosesBeforeTheWindow) {
  start();
  const HWND window = open_page();
  ASSERT_NE(window, nullptr);
  const auto made = standin.await_event("controller");
  ASSERT_TRUE(made);
  EXPECT_FALSE((*made)["parent_visible"]) << "the window is shown only once the page has loaded";
  standin.order({{"do", "input"}});
  const auto input = standin.await_event("input");
  ASSERT_TRUE(input);
  EXPECT_TRUE((*input)["taken"]) << "a click into the shown window does not reach the page";

  std::size_t from = standin.reports().size();
  RECT frame{};
  ::GetWindowRect(window, &frame);
  ::SetWindowPos(window, nullptr, frame.left + 40, frame.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(standin.await("the web view told that its window moved",
                            noted("NotifyParentWindowPositionChanged", {{"view", 1}}), from));

  from = standin.reports().size();
  ::PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(standin.await("the web view hidden with the minimised window",
                            noted("put_IsVisible", {{"view", 1}, {"visible", false}}), from));
  from = standin.reports().size();
  ::PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_TRUE(standin.await("the web view shown with the restored window",
                            noted("put_IsVisible", {{"view", 1}, {"visible", true}}), from));

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(launcher->await_exit(), 0u);
  const auto closed = standin.reports_of("controller_closed");
  ASSERT_FALSE(closed.empty()) << "the web view was not closed";
  EXPECT_TRUE(closed.front()["parent_is_window"]) << "the web view was closed after its window had gone";
}

TEST_F(LauncherWindow, ServesThePageItsDocumentAndFilesWithTheBridgeScriptFirstInTheHead) {
  start();
  open_page();
  const auto completed = standin.await_event("navigation_completed");
  ASSERT_TRUE(completed);
  EXPECT_TRUE((*completed)["success"]);

  const auto resources = standin.reports_of("resource");
  ASSERT_FALSE(resources.empty());
  const Json& document = resources.front();
  EXPECT_EQ(document["uri"], std::string(kOrigin) + "/");
  ASSERT_TRUE(document["answered"]) << document.dump();
  EXPECT_EQ(document["status"], 200);
  EXPECT_TRUE(std::string(document["content_type"]).starts_with("text/html")) << document["content_type"];

  // The bridge script, for the App the launcher binds, is the head's first child.
  app::App app(app::endpoints_for(DUSKMIRE_PORTAL_BASE));
  const std::string bridge = bridge::script_element(bridge::bridge_script({app.bind()}));
  const std::string body = document["body"];
  std::string lower = body;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto head = lower.find("<head");
  ASSERT_NE(head, std::string::npos) << "no head in the document";
  const auto inside = lower.find('>', head) + 1;
  EXPECT_EQ(body.substr(inside, bridge.size()), bridge) << "the head begins with: " << body.substr(inside, 200);

  // Every file the document names is served whole, with its type.
  std::size_t scripts = 0;
  for (std::size_t i = 1; i < resources.size(); ++i) {
    const Json& file = resources[i];
    SCOPED_TRACE(file["uri"].get<std::string>());
    ASSERT_TRUE(file["answered"]);
    EXPECT_EQ(file["status"], 200);
    EXPECT_GT(file["size"], 0);
    const std::string type = file["content_type"];
    if (std::string(file["uri"]).ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(type.starts_with("text/javascript") || type.starts_with("application/javascript")) << type;
    }
    if (std::string(file["uri"]).ends_with(".css")) {
      EXPECT_TRUE(type.starts_with("text/css")) << type;
    }
  }
  EXPECT_GT(scripts, 0u) << "the document names no script of our origin";

  // The document came with the same script policy as on Linux: only its own files and the inline
  // scripts it was served with, so no javascript: address runs in it.
  EXPECT_EQ(document.value("csp", ""), shell::script_policy(body));
  // The transport was in effect when the document was created.
  EXPECT_TRUE((*completed)["transport"]) << "the page was loaded before its transport script was in place";

  // Replies without a body still say what they are: the runtime fails a request whose custom
  // response names no type, and the page would see a network error instead of the status.
  struct Row {
    const char* method;
    const char* path;
    int status;
  };
  for (const Row& row : {Row{"GET", "/assets/missing.js", 404}, Row{"POST", "/", 405}}) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const std::string uri = std::string(kOrigin) + row.path;
    const std::size_t from = standin.reports().size();
    standin.order({{"do", "fetch"}, {"uri", uri}, {"method", row.method}});
    const auto answered = standin.await("the answer to " + uri, [&](const Json& report) {
      return report.value("event", "") == "resource" && report["uri"] == uri && report["method"] == row.method;
    }, from);
    ASSERT_TRUE(answered);
    EXPECT_TRUE((*answered)["answered"]) << answered->dump();
    EXPECT_EQ((*answered).value("status", 0), row.status);
    EXPECT_EQ((*answered).value("content_type", ""), "text/plain; charset=utf-8");
    EXPECT_EQ((*answered).value("size", -1), 0);
  }
}

// The page's process ends or hangs: the page is loaded again and, since what was delivered to the
// old document went with it, the new one is told the latest of each event.
TEST_F(LauncherWindow, ReloadsAPageWhoseProcessEndedOrHangsAndGivesItTheLatestOfEachEvent) {
  start();
  open_page();
  // Nothing listens at the portal's address in this test: the check fails with its event.
  post(call(1, "CheckForUpdates", {"client_files"}));
  ASSERT_TRUE(await_result(1));
  const Json replay = {{"kind", "replay"}, {"name", "updateError"}, {"values", {"Failed to connect to update server."}}};
  const auto replayed = [&](const std::string& what, std::size_t from) {
    return standin.await(what, [&](const Json& report) {
      if (report.value("event", "") != "delivery" || !report["batch"].is_array() || !report["reached_page"]) return false;
      return std::find(report["batch"].begin(), report["batch"].end(), replay) != report["batch"].end();
    }, from);
  };

  std::size_t from = standin.reports().size();
  standin.order({{"do", "render_exit"}});
  ASSERT_TRUE(standin.await_event("reload", from)) << "the page was not loaded again after its process ended";
  EXPECT_TRUE(replayed("the latest updateError, replayed into the reloaded page", from));
  // The new document runs the transport: the page's calls reach the service again.
  post(call(2, "GetInstallDir", {""}));
  EXPECT_EQ(await_result(2).value_or(nullptr), "client_files");

  // A page process that is reported unresponsive once or twice may just be busy; reports that keep
  // coming mean it hangs.
  from = standin.reports().size();
  for (int report = 1; report <= 2; ++report) {
    standin.order({{"do", "unresponsive"}});
    ASSERT_TRUE(standin.await("unresponsive report " + std::to_string(report), [&](const Json& seen) {
      return seen.value("event", "") == "render_process_unresponsive";
    }, from + static_cast<std::size_t>(report) - 1));
  }
  EXPECT_EQ(standin.reports_of("reload").size(), 1u) << "reloaded after only two unresponsive reports";
  standin.order({{"do", "unresponsive"}});
  EXPECT_TRUE(standin.await("a reload after the third unresponsive report in a row",
                            [](const Json& seen) { return seen.value("event", "") == "reload"; }, from));
  EXPECT_TRUE(replayed("the latest updateError, replayed into the page reloaded after it hung", from));
}

TEST_F(LauncherWindow, TakesCallsOnlyWithTheSecretFromOurTopDocumentAndDeliversIntoOurOriginOnly) {
  start();
  open_page();

  // The transport goes to our origin's top document only, with this start's secret.
  const auto added = standin.reports_of("script_added");
  ASSERT_EQ(added.size(), 1u) << "one transport script, for the launcher's own view";
  const std::string transport = added.front()["script"];
  const auto marker = transport.find(bridge::kTransportSecretMarker);
  ASSERT_NE(marker, std::string::npos) << transport;
  const auto secret = Json::parse(transport.substr(marker + bridge::kTransportSecretMarker.size(),
                                                   transport.find(';', marker) - marker -
                                                       bridge::kTransportSecretMarker.size()));
  EXPECT_EQ(transport, bridge::transport_script(secret.get<std::string>(), "window.chrome.webview", kOrigin));
  // Child frames post through their own event, which the launcher must never take.
  for (const auto& report : standin.reports_of("call")) EXPECT_NE(report["method"], "add_FrameCreated");

  struct Row {
    const char* name;
    bool secret;
    std::string source;
  };
  const Row dropped[] = {
      {"without the secret", false, std::string(kOrigin) + "/"},
      {"from another origin", true, std::string(DUSKMIRE_PORTAL_BASE) + "/news.html"},
      {"from an origin that only begins like ours", true, std::string(kOrigin) + ".example/"},
  };
  int id = 0;
  for (const Row& row : dropped) post(call(++id, "GetInstallDir", {""}), row.secret, row.source);
  const int accepted = ++id;
  post(call(accepted, "GetInstallDir", {""}));
  const auto result = await_result(accepted);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "client_files");

  // Each message was handled before the next was posted, so a dropped call would have been
  // answered by now.
  for (int dropped_id = 1; dropped_id < accepted; ++dropped_id) {
    for (const auto& item : delivered_items(standin)) {
      EXPECT_NE(item.value("id", -1), dropped_id) << "call " << dropped_id << " (" << dropped[dropped_id - 1].name
                                                  << ") was answered: " << item.dump();
    }
  }
  for (const auto& delivery : standin.reports_of("delivery")) {
    EXPECT_EQ(delivery.value("guard", Json()), kOrigin) << delivery.dump();
    EXPECT_TRUE(delivery["reached_page"]) << delivery.dump();
  }
}

TEST_F(LauncherWindow, KeepsItsPageOpensOtherAddressesApartAndSavesNoDownload) {
  start();
  open_page();
  const std::string away = std::string(DUSKMIRE_PORTAL_BASE) + "/away.html";
  const std::string link = std::string(DUSKMIRE_PORTAL_BASE) + "/link.html";
  const std::size_t before = standin.reports().size();

  // Followed in the main view: cancelled there, shown in a pop-up window of the launcher's.
  standin.order({{"do", "navigate"}, {"uri", away}});
  const auto cancelled = standin.await("the navigation away", [&](const Json& report) {
    return report.value("event", "") == "navigation_starting" && report["view"] == 1 && report["uri"] == away;
  }, before);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE((*cancelled)["cancelled"]) << "the main view left the launcher's page";
  const HWND apart = await_window(launcher->id(), wide(away));
  ASSERT_NE(apart, nullptr);
  const auto shown = standin.await("the address opened apart", [&](const Json& report) {
    return report.value("event", "") == "navigation_starting" && report["view"] != 1 && report["uri"] == away;
  }, before);
  ASSERT_TRUE(shown);
  const int popup = (*shown)["view"];
  // A pop-up's web view follows its window too.
  RECT frame{};
  ::GetWindowRect(apart, &frame);
  const std::size_t before_move = standin.reports().size();
  ::SetWindowPos(apart, nullptr, frame.left + 25, frame.top + 25, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(standin.await("the pop-up's web view told that its window moved",
                            noted("NotifyParentWindowPositionChanged", {{"view", popup}}), before_move));

  // A new window gets a pop-up of the same kind: no transport, no handler for messages or for our
  // origin's files.
  standin.order({{"do", "new_window"}, {"uri", link}});
  ASSERT_TRUE(standin.await("the new window's address in a view of its own", [&](const Json& report) {
    return report.value("event", "") == "navigation_starting" && report["view"] != 1 && report["uri"] == link;
  }, before));
  ASSERT_NE(await_window(launcher->id(), wide(link)), nullptr);
  for (const auto& added : standin.reports_of("script_added")) EXPECT_EQ(added["view"], 1) << added.dump();
  for (const auto& report : standin.reports_of("call")) {
    if (report["method"] == "add_WebMessageReceived" || report["method"] == "add_WebResourceRequested") {
      EXPECT_EQ(report["value"], "view 1") << report.dump();
    }
  }

  // A pop-up asking for our origin gets nothing, and cannot go there either.
  standin.order({{"do", "fetch"}, {"view", popup}, {"uri", std::string(kOrigin) + "/"}});
  const auto fetched = standin.await("the pop-up's request for our origin", [&](const Json& report) {
    return report.value("event", "") == "resource" && report["view"] == popup &&
           report["uri"] == std::string(kOrigin) + "/";
  }, before);
  ASSERT_TRUE(fetched);
  EXPECT_FALSE((*fetched)["answered"]) << fetched->dump();
  standin.order({{"do", "navigate"}, {"view", popup}, {"uri", std::string(kOrigin) + "/"}});
  const auto entered = standin.await("the pop-up's navigation to our origin", [&](const Json& report) {
    return report.value("event", "") == "navigation_starting" && report["view"] == popup &&
           report["uri"] == std::string(kOrigin) + "/";
  }, before);
  ASSERT_TRUE(entered);
  EXPECT_TRUE((*entered)["cancelled"]);

  standin.order({{"do", "download"}, {"uri", std::string(DUSKMIRE_PORTAL_BASE) + "/file.zip"}});
  const auto download = standin.await_event("download", before);
  ASSERT_TRUE(download);
  EXPECT_TRUE((*download)["cancelled"]) << download->dump();
}

TEST_F(LauncherWindow, ShowsTheCrashBoxOwnedByTheWindowAndEndsWithStatusMinusOne) {
  start();
  const HWND window = open_page();
  standin.order({{"do", "crash"}});
  const HWND box = await_message_box(launcher->id(), L"Error");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(::GetWindow(box, GW_OWNER), window) << "the box belongs to the launcher's window";
  EXPECT_EQ(message_box_text(box), "The WebView2 process crashed and the application needs to be restarted.");
  press(box, IDOK);
  EXPECT_EQ(launcher->await_exit(), static_cast<DWORD>(-1));
}

// The road a player takes: check, download, launch, against a loopback portal at the test build's
// address.
TEST_F(LauncherWindow, ChecksDownloadsAndStartsTheClientThenEnds) {
  const std::string client = read_file(DUSKMIRE_FAKE_CLIENT);
  const std::string things = "things the client reads\n";
  const std::map<std::string, std::string> files = {{"otclient_dx_x64.exe", client}, {"data/things.dat", things}};
  FixedPortServer portal(port_of(DUSKMIRE_PORTAL_BASE));
  Json manifest{{"url", std::string(DUSKMIRE_PORTAL_BASE) + "/client/"}, {"files", Json::object()}};
  for (const auto& [key, bytes] : files) {
    manifest["files"][key] = zlib_crc_text(bytes);
    portal.routes().Get("/client/" + key, [bytes](const httplib::Request&, httplib::Response& response) {
      response.set_content(bytes, "application/octet-stream");
    });
  }
  portal.routes().Get("/launcher_web_api/updater.php", [text = manifest.dump()](const httplib::Request&,
                                                                                 httplib::Response& response) {
    response.set_content(text, "application/json");
  });
  ASSERT_TRUE(portal.start()) << "port " << port_of(DUSKMIRE_PORTAL_BASE)
                              << " of 127.0.0.1 is taken: another server, maybe another checkout's suite, listens there";

  const fs::path report = player / "client-report.txt";
  start({{L"DUSKMIRE_LAUNCH_REPORT", windows_path(report).wstring()}, {L"DUSKMIRE_LAUNCH_MARK", L"road"}});
  open_page();

  post(call(1, "GetInstallDir", {""}));
  const auto folder = await_result(1);
  ASSERT_TRUE(folder);
  const std::string install_dir = *folder;

  post(call(2, "CheckForUpdates", {install_dir}));
  const auto stale = await_result(2);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->size(), files.size()) << stale->dump();

  const std::size_t before_download = delivered_items(standin).size();
  post(call(3, "DownloadUpdates", {install_dir}));
  const auto downloaded = await_result(3);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(*downloaded, true);
  // Each file's text and then its progress, in order, the ready text last, then the result (the
  // values sent within a file aside: the clock decides those).
  std::vector<std::string> seen;
  auto items = delivered_items(standin);
  for (std::size_t i = before_download; i < items.size(); ++i) {
    const Json& item = items[i];
    if (item.value("kind", "") == "event") {
      const Json& value = item["values"][0];
      if (item["name"] == "updateProgress" && !is_progress_at_a_file_end(value.get<double>(), files.size())) continue;
      seen.push_back(item["name"].get<std::string>() + " " + value.dump());
    } else if (is_result_of(item, 3)) {
      seen.push_back("result");
      break;
    }
  }
  const std::vector<std::string> expected = {
      "updateText \"Downloading data/things.dat...\"",      "updateProgress 50.0",
      "updateText \"Downloading otclient_dx_x64.exe...\"", "updateProgress 100.0",
      "updateText \"Game is Ready!\"",                     "result",
  };
  EXPECT_EQ(seen, expected);
  for (const auto& [key, bytes] : files) {
    EXPECT_EQ(read_file(player / "client_files" / key), bytes) << key;
  }

  post(call(4, "LaunchGame", {install_dir}));
  EXPECT_EQ(launcher->await_exit(), 0u) << "the launcher ends once the client runs";
  ASSERT_TRUE(eventually([&] { return read_file(report).find("mark=road") != std::string::npos; }))
      << "waited " << kPatience.count() << " s for the started client's report at " << report.string();
  const std::string text = read_file(report);
  EXPECT_NE(text.find("argument=--local-settings\n"), std::string::npos) << text;
  EXPECT_NE(text.find("count=1\n"), std::string::npos) << text;
}

// No runtime: no variable and no registration. The prompt; Cancel ends the launcher with the
// error line; OK fetches the installer from the test build's address, runs it, and goes on with
// the runtime it registered.
TEST_F(LauncherWindow, WithoutARuntimeAsksToInstallItThenCancelEndsAndOkInstallsAndOpens) {
  HKEY machine = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientState, 0, KEY_READ | KEY_WOW64_32KEY, &machine) == ERROR_SUCCESS) {
    ::RegCloseKey(machine);
    GTEST_SKIP() << "this Wine prefix has a machine-wide WebView2 registration";
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kClientState);
  struct Unregister {
    ~Unregister() { ::RegDeleteTreeW(HKEY_CURRENT_USER, kClientState); }
  } unregister;
  const std::map<std::wstring, std::optional<std::wstring>> no_runtime = {
      {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt},
      {L"DUSKMIRE_STANDIN_RUNTIME_FOLDER", windows_path(DUSKMIRE_STANDIN_RUNTIME).wstring()},
  };
  const std::string prompt(shell::kWebView2Requirement.missing_text);

  {
    start(no_runtime);
    const HWND box = await_message_box(launcher->id(), L"Missing Requirements");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(message_box_text(box), prompt);
    EXPECT_EQ(find_window(launcher->id(), L"Duskmire"), nullptr) << "a window before the runtime is there";
    press(box, IDCANCEL);
    EXPECT_EQ(launcher->await_exit(), 0u);
    // std::cerr writes text: the line ends in CR LF on Windows.
    EXPECT_EQ(launcher->error_output(), "Error: WebView2 runtime not installed\r\n");
  }

  FixedPortServer installer(port_of(DUSKMIRE_WEBVIEW2_INSTALLER_URL));
  installer.routes().Get(path_of(DUSKMIRE_WEBVIEW2_INSTALLER_URL),
                         [bytes = read_file(DUSKMIRE_STANDIN_INSTALLER)](const httplib::Request&,
                                                                        httplib::Response& response) {
                           response.set_content(bytes, "application/octet-stream");
                         });
  ASSERT_TRUE(installer.start()) << "port " << port_of(DUSKMIRE_WEBVIEW2_INSTALLER_URL)
                                 << " of 127.0.0.1 is taken: another server, maybe another checkout's suite, listens there";
  launcher.reset();
  start(no_runtime);
  const HWND box = await_message_box(launcher->id(), L"Missing Requirements");
  ASSERT_NE(box, nullptr);
  press(box, IDOK);
  const HWND window = open_page();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(installer.paths(), std::vector<std::string>{path_of(DUSKMIRE_WEBVIEW2_INSTALLER_URL)});
  const auto environment = standin.await_event("environment");
  ASSERT_TRUE(environment);
  EXPECT_EQ((*environment)["runtime_type"], 0) << "the installed (Evergreen) runtime, found by its registration";
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(launcher->await_exit(), 0u);
}

// The executable carries exactly one application manifest, the one of its resource script.
TEST(LauncherExecutable, HoldsExactlyOneApplicationManifest) {
  const HMODULE image = ::LoadLibraryExW(windows_path(DUSKMIRE_LAUNCHER).c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  std::vector<std::uintptr_t> names;
  ::EnumResourceNamesW(
      image, MAKEINTRESOURCEW(24),  // RT_MANIFEST
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        reinterpret_cast<std::vector<std::uintptr_t>*>(found)->push_back(reinterpret_cast<std::uintptr_t>(name));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&names));
  ::FreeLibrary(image);
  EXPECT_EQ(names, std::vector<std::uintptr_t>{1}) << "resource names of type RT_MANIFEST (24)";
}

}  // namespace
}  // namespace duskmire::test_support
