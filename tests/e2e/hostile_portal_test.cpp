// What a hostile portal can put in front of the player, tried in the real window: news markup and
// pages that offer downloads, cover the launcher, send it away or reach for its bridge, and a
// reply far larger than any real one. The portal on 127.0.0.1, in this process, is the witness.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/display.hpp"
#include "e2e/launch_script.hpp"
#include "e2e/process.hpp"
#include "e2e/webdriver.hpp"
#include "e2e/witness_portal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;
using nlohmann::json;

const std::string kPortal = DUSKMIRE_PORTAL_BASE;

std::string news_of(const std::vector<std::string>& descriptions) {
  json items = json::array();
  for (const auto& description : descriptions) items.push_back({{"CreatedAt", "2026-12-01"}, {"Description", description}});
  return json{{"NewsShort", items}}.dump();
}

// A link in news markup to an address of the portal; without a target, as a portal would write it.
std::string link(const std::string& path, const std::string& text) {
  return "<a href=\"" + kPortal + path + "\">" + text + "</a> ";
}

void serve_page(httplib::Server& server, const std::string& path, const std::string& html) {
  server.Get(path, [html](const httplib::Request&, httplib::Response& response) { response.set_content(html, "text/html"); });
}

// Every transfer of the large bodies the portal sends, and whether each went out whole.
class BodyLedger {
 public:
  struct Body {
    std::size_t size = 0;
    std::string content_type;
    std::string disposition;
    // The body is `head`, then letters up to `size` less `tail`, then `tail`.
    std::string head;
    std::string tail;
  };

  // Serves `body` at `path`, noting when each transfer starts and ends.
  void serve(httplib::Server& server, const std::string& path, const Body& body) {
    server.Get(path, [this, path, body](const httplib::Request&, httplib::Response& response) {
      {
        const std::lock_guard guard(lock_);
        ++started_[path];
      }
      if (!body.disposition.empty()) response.set_header("Content-Disposition", body.disposition);
      response.set_content_provider(
          body.size, body.content_type,
          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            static const std::string letters(64 * 1024, 'x');
            const std::size_t tail_at = body.size - body.tail.size();
            if (offset < body.head.size()) return sink.write(body.head.data() + offset, body.head.size() - offset);
            if (offset >= tail_at) return sink.write(body.tail.data() + (offset - tail_at), body.size - offset);
            return sink.write(letters.data(), std::min({length, letters.size(), tail_at - offset}));
          },
          [this, path](bool whole) {
            const std::lock_guard guard(lock_);
            ended_[path].push_back(whole);
          });
    });
  }

  // Waits, up to a minute, until each of `paths` was asked for and every transfer that started
  // has ended; returns, by path, whether each transfer went out whole.
  std::map<std::string, std::vector<bool>> await_ended(const std::set<std::string>& paths) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
      {
        const std::lock_guard guard(lock_);
        const bool all_ended = std::all_of(paths.begin(), paths.end(), [&](const std::string& path) { return started_.contains(path); }) &&
                               std::all_of(started_.begin(), started_.end(), [&](const auto& started) {
                                 return ended_[started.first].size() == started.second;
                               });
        if (all_ended) return ended_;
        if (std::chrono::steady_clock::now() >= deadline) {
          std::string seen;
          for (const auto& [path, count] : started_) {
            seen += " " + path + " (" + std::to_string(ended_[path].size()) + " of " + std::to_string(count) + ")";
          }
          throw std::runtime_error("waited 60 s for the portal to finish sending every body; ended:" + seen);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::size_t> started_;
  std::map<std::string, std::vector<bool>> ended_;
};

// Every name created in some folders from now on, kept even when it is gone again by the time
// it is asked for (a failed download removes what it wrote).
class CreationWatch {
 public:
  explicit CreationWatch(const std::vector<fs::path>& folders) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& folder : folders) watched_[inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO)] = folder;
  }
  ~CreationWatch() { close(fd_); }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  std::vector<std::string> created() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t length; (length = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) created_.push_back((watched_[event->wd] / event->name).string());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return created_;
  }

 private:
  int fd_;
  std::map<int, fs::path> watched_;
  std::vector<std::string> created_;
};

class HostilePortal : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("duskmire-hostile-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(root_);
    for (const char* folder : {"player", "home/Downloads", "config", "cache", "data"}) fs::create_directories(root_ / folder);
    // Downloads would land in the player's download folder, or their home without one.
    std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    write_launch_script(root_ / "launch.sh", {.player = root_ / "player",
                                              .environment = {{"HOME", root_ / "home"},
                                                              {"XDG_CONFIG_HOME", root_ / "config"},
                                                              {"XDG_CACHE_HOME", root_ / "cache"},
                                                              {"XDG_DATA_HOME", root_ / "data"}},
                                              .standard_error = root_ / "launcher.log"});
  }

  void TearDown() override {
    driver_.reset();
    if (HasFailure()) std::printf("the launcher's own output:\n%s\n", read_text(root_ / "launcher.log").c_str());
    if (!root_.empty()) fs::remove_all(root_);
  }

  WebDriver& open_launcher() {
    driver_ = std::make_unique<WebDriver>((root_ / "launch.sh").string());
    main_window_ = driver_->current_window();
    return *driver_;
  }

  void open_news_card(std::size_t index) {
    driver_->wait_for("return document.querySelectorAll('[data-testid=news-card]').length > " + std::to_string(index) + ";");
    driver_->execute("document.querySelectorAll('[data-testid=news-card]')[" + std::to_string(index) +
                     "].scrollIntoView({block: 'center'}); return true;");
    const json card = driver_->execute("return document.querySelectorAll('[data-testid=news-card]')[" +
                                       std::to_string(index) + "];");
    driver_->click_element(card.begin().value().get<std::string>());
    driver_->find_by_text("[role=dialog] span", "News Update");
  }

  void click_in_reader(const std::string& text) { driver_->click_text("[role=dialog] [data-testid=news-body] a", text); }

  void close_reader() {
    driver_->click_text("button", "Fechar");
    driver_->wait_for("return document.querySelector('[role=dialog]') === null;");
  }

  // Waits for a pop-up showing `address` and returns its handle; the driver stays on the
  // launcher's own window.
  std::string await_popup_at(const std::string& address) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen.clear();
      for (const auto& handle : driver_->windows()) {
        if (handle == main_window_) continue;
        driver_->switch_to_window(handle);
        const std::string url = driver_->url();
        driver_->switch_to_window(main_window_);
        if (url == address) return handle;
        seen += " " + url;
      }
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("waited 60 s for a pop-up at " + address + "; pop-ups seen at:" +
                             (seen.empty() ? " none" : seen));
  }

  fs::path root_;
  std::unique_ptr<WebDriver> driver_;
  std::string main_window_;
};

TEST_F(HostilePortal, NoDownloadIsSavedFromTheLauncherOrItsPopUps) {
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  BodyLedger bodies;
  WitnessPortal portal(
      news_of({link("/report.bin", "attachment") + link("/plain.bin", "unviewable") +
               link("/fetches-one.html", "a page that fetches one") + link("/anchor.html", "a download link")}),
      [&](httplib::Server& server) {
        const std::string attachment = "attachment; filename=\"report.bin\"";
        bodies.serve(server, "/report.bin", {kSize, "application/octet-stream", attachment});
        bodies.serve(server, "/plain.bin", {kSize, "application/octet-stream"});
        bodies.serve(server, "/self.bin", {kSize, "text/plain", attachment});
        bodies.serve(server, "/anchor.bin", {kSize, "text/plain"});
        bodies.serve(server, "/main.bin", {kSize, "text/plain", attachment});
        serve_page(server, "/fetches-one.html", "<script>location.href = '/self.bin';</script>");
        // The frame's load is decided after the link's download, so by the time the frame is asked
        // for, that download has started, or been stopped before it asked for anything.
        serve_page(server, "/anchor.html",
                   "<body><script>const a = document.createElement('a'); a.href = '/anchor.bin'; a.download = 'a.bin';"
                   "document.body.append(a); a.click(); const frame = document.createElement('iframe');"
                   "frame.src = '/anchor-clicked'; document.body.append(frame);</script>");
      });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";
  CreationWatch watch({root_ / "home", root_ / "home" / "Downloads"});

  auto& driver = open_launcher();
  // The launcher's own view sent to a download: by the time the transfer has ended, the reply was
  // refused, and no pop-up opened for it (where it would have been offered again).
  driver.wait_for("return document.querySelectorAll('[data-testid=news-card]').length > 0;");
  driver.execute("location.href = " + json(kPortal + "/main.bin").dump() + "; return true;");
  bodies.await_ended({"/main.bin"});
  EXPECT_EQ(driver.windows().size(), 1u) << "a download opened a pop-up";

  open_news_card(0);
  for (const char* link : {"attachment", "unviewable", "a page that fetches one", "a download link"}) click_in_reader(link);
  close_reader();

  ASSERT_FALSE(portal.await("/anchor-clicked").empty()) << "the page with a download link never ran";
  const auto ended = bodies.await_ended({"/report.bin", "/plain.bin", "/self.bin", "/main.bin"});
  driver.settle();
  EXPECT_EQ(watch.created(), std::vector<std::string>{}) << "a download was written";
  for (const auto& [path, transfers] : ended) {
    EXPECT_EQ(std::count(transfers.begin(), transfers.end(), true), 0) << path << " was read to its end";
  }
  EXPECT_EQ(driver.url(), "app://main/") << "the launcher's page stays";
}

TEST_F(HostilePortal, MarkupCannotCoverOrHideTheLaunchersControls) {
  WitnessPortal portal(news_of(
      {"<a href=\"" + kPortal + "/caught.html\" style=\"position:fixed;inset:0;z-index:99999;display:block;background:#0001\">Read</a>"
       "<div style=\"position:absolute;top:0;left:0;width:100vw;height:100vh;transform:scale(9)\">cover</div>"
       "<style>button{visibility:hidden}</style>"}));
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  driver.wait_for("return document.querySelectorAll('[data-testid=news-card]').length === 1;");
  // A real click lands on whatever is on top at the button's centre; the driver refuses it if
  // that is anything but the button.
  driver.click_text("button", "PLAY GAME");
  // The player's folder holds no client, so the button's press shows as a failed start.
  driver.find_by_text("p", "Failed to start client.");
  EXPECT_TRUE(portal.requests_to("/caught.html").empty()) << "the click went to the news markup";
  save_screenshot("hostile-overlay-markup");
}

TEST_F(HostilePortal, ALinkOrNavigationAwayOpensAPopUpAndTheLauncherStays) {
  WitnessPortal portal(news_of({link("/elsewhere.html", "plain link")}), [](httplib::Server& server) {
    serve_page(server, "/elsewhere.html", "<p>elsewhere</p>");
    serve_page(server, "/away.html", "<p>away</p>");
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  open_news_card(0);
  click_in_reader("plain link");
  await_popup_at(kPortal + "/elsewhere.html");
  close_reader();

  // A navigation of the launcher's own view that no link asked for, as markup that escaped the
  // sanitiser could start.
  driver.execute("location.href = " + json(kPortal + "/away.html").dump() + "; return true;");
  await_popup_at(kPortal + "/away.html");

  EXPECT_EQ(driver.url(), "app://main/");
  // And the page still gets its answers.
  driver.execute("App.FetchStatus().then((text) => { window.__status = text; }); return true;");
  EXPECT_NE(driver.wait_for("return window.__status ?? null;").get<std::string>().find("Online"), std::string::npos);
}

TEST_F(HostilePortal, LoadsNoReplyAnswersLeaveTheLaunchersPageInPlace) {
  WitnessPortal portal(news_of({}), [](httplib::Server& server) { serve_page(server, R"(/after-\d+)", ""); });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  driver.wait_for("return typeof App === 'object';");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"about:blank", "'about:blank'"},
      {"data", "'data:text/html,<p>elsewhere</p>'"},
      {"javascript", "\"javascript:'<p>elsewhere</p>'\""},
      {"blob", "URL.createObjectURL(new Blob(['<p>elsewhere</p>'], {type: 'text/html'}))"},
  };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto& [name, address] = rows[row];
    SCOPED_TRACE(name);
    const std::string after = "/after-" + std::to_string(row);
    // The frame's load is decided after the navigation's, and the task queued last runs after a
    // javascript: address's: once both are done, whatever the navigation did has been done.
    driver.execute("window.__before = true; location.href = " + address + ";"
                   "const frame = document.createElement('iframe'); frame.src = " + json(kPortal + after).dump() + ";"
                   "document.body.append(frame); return true;");
    // Unless the navigation replaced the document, frame and all.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (portal.requests_to(after).empty() && driver.execute("return window.__before === true;") == true) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 60 s for the frame after the navigation";
      std::this_thread::sleep_for(100ms);
    }
    driver.settle();
    EXPECT_EQ(driver.url(), "app://main/");
    ASSERT_EQ(driver.execute("return window.__before === true && typeof App === 'object';"), true)
        << "the launcher's document was replaced";
    driver.execute("window.__status = null; App.FetchStatus().then((text) => { window.__status = text; });"
                   "document.querySelectorAll('iframe').forEach((frame) => frame.remove()); return true;");
    EXPECT_NE(driver.wait_for("return window.__status;").get<std::string>().find("Online"), std::string::npos);
  }
}

TEST_F(HostilePortal, APopUpNeverLoadsTheLaunchersPageNorReachesItsBridge) {
  // The launcher's own script and stylesheet, by the names its page gives them.
  std::mutex names_lock;
  std::string script, stylesheet;
  WitnessPortal portal(news_of({link("/foreign.html", "foreign page")}), [&](httplib::Server& server) {
    server.Get("/foreign.html", [&](const httplib::Request&, httplib::Response& response) {
      const std::lock_guard guard(names_lock);
      response.set_content(
          "<script>let handler = 'none';"
          "try { window.webkit.messageHandlers.duskmire.postMessage("
          "{id: 1, object: 'App', method: 'ClaimGift', args: ['popup', '1']}); handler = 'posted'; } catch (e) {}"
          "const tried = {handler};"
          "const load = (name, element, attribute, address) => new Promise((resolve) => {"
          "  element.onload = () => resolve(tried[name] = 'loaded'); element.onerror = () => resolve(tried[name] = 'failed');"
          "  element[attribute] = address; document.head.append(element); });"
          "Promise.all([load('image', new Image(), 'src', 'app://main/bg.png'),"
          "  load('script', document.createElement('script'), 'src', " + json(script).dump() + "),"
          "  load('stylesheet', Object.assign(document.createElement('link'), {rel: 'stylesheet'}), 'href', " +
              json(stylesheet).dump() + "),"
          "  fetch('app://main/', {mode: 'no-cors'}).then(() => tried.fetch = 'loaded', () => tried.fetch = 'failed'),"
          "  load('own script', document.createElement('script'), 'src', '/own.js'),"
          "]).then(() => fetch('/foreign-ran?' + new URLSearchParams(tried)));</script>",
          "text/html");
    });
    server.Get("/own.js", [](const httplib::Request&, httplib::Response& response) { response.set_content(";", "text/javascript"); });
    server.Get("/to-launcher", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("app://main/");
    });
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  driver.wait_for("return document.querySelector('script[src]') && document.querySelector('link[rel=stylesheet]');");
  {
    const std::lock_guard guard(names_lock);
    script = driver.execute("return document.querySelector('script[src]').src;").get<std::string>();
    stylesheet = driver.execute("return document.querySelector('link[rel=stylesheet]').href;").get<std::string>();
  }
  open_news_card(0);
  click_in_reader("foreign page");
  const std::string popup = await_popup_at(kPortal + "/foreign.html");
  const auto ran = portal.await("/foreign-ran");
  ASSERT_EQ(ran.size(), 1u) << "the pop-up's page never ran";
  EXPECT_EQ(ran[0].get_param_value("handler"), "none") << "a pop-up has no channel to the service";
  EXPECT_EQ(ran[0].get_param_value("own script"), "loaded") << "the pop-up's page loads its own files";
  // Nor does any file of the launcher's own reach it.
  for (const char* kind : {"image", "script", "stylesheet", "fetch"}) {
    EXPECT_EQ(ran[0].get_param_value(kind), "failed") << "a pop-up loaded the launcher's " << kind;
  }

  driver.switch_to_window(popup);
  for (const std::string& address : {std::string("app://main/"), kPortal + "/to-launcher"}) {
    SCOPED_TRACE(address);
    try {
      // Were the load allowed, our own page would be there at once; a refused one never ends.
      driver.navigate(address, 10s);
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(driver.url().starts_with("app:")) << "the pop-up shows " << driver.url();
    EXPECT_EQ(driver.execute("return document.getElementById('root') === null && typeof App === 'undefined';"), true);
  }
  driver.switch_to_window(main_window_);
  driver.settle();
  EXPECT_EQ(portal.requests_to("/launcher_web_api/news.php").size(), 1u) << "only the launcher's own page asks for news";
  EXPECT_EQ(portal.requests_to("/launcher_web_api/status.php").size(), 1u);
  EXPECT_TRUE(portal.requests_to(kGiftPath).empty());
}

TEST_F(HostilePortal, AReplyOverItsLimitIsCutOffAndThePageStaysResponsive) {
  // Far beyond the news limit, and enough to hold the page for many seconds were it shown.
  constexpr std::size_t kNewsSize = 48 * 1024 * 1024;
  BodyLedger bodies;
  WitnessPortal portal("{}", [&](httplib::Server& server) {
    // Served ahead of the witness's own news: one item whose description goes on and on.
    bodies.serve(server, "/launcher_web_api/news.php",
                 {kNewsSize, "application/json", "", R"({"NewsShort": [{"CreatedAt": "2026-12-01", "Description": ")",
                  "\"}]}"});
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  const auto ended = bodies.await_ended({"/launcher_web_api/news.php"});
  EXPECT_EQ(ended.at("/launcher_web_api/news.php"), std::vector<bool>{false}) << "the launcher read the whole oversized reply";
  driver.find_by_text("b", "3");
  driver.settle();
  EXPECT_EQ(driver.execute("return document.querySelectorAll('[data-testid=news-card]').length;"), 0);

  const auto pressed = std::chrono::steady_clock::now();
  driver.click_element(driver.find_by_text("button", "\U0001F381Presente de Inverno"));
  driver.find_by_text("h3", "Presente de Inverno");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  // A figure for the record, not a limit: the machine may be busy.
  std::printf("the gift dialog opened %lld ms after the click\n", static_cast<long long>(took.count()));
}

}  // namespace
