// A window with the real shell and bridge, showing a test page instead of the launcher's. The page
// runs the bridge scenarios, reports what it saw through the bridge, and then navigates to a
// foreign page on a loopback server that tries to reach the bound object. The harness prints one
// JSON line with everything and ends. bridge_test.cpp runs it and checks that line.
#include <glib.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "loopback/exclusive_port.hpp"
#include "shell/shell.hpp"

namespace {

using duskmire::shell::BoundMethod;
using duskmire::shell::Context;
using nlohmann::json;

std::atomic<Context*> context{nullptr};
std::atomic<int> pokes{0};
std::mutex report_mutex;
std::mutex hold_mutex;
std::condition_variable hold_released;
bool hold_open = false;
json report = json::object();

[[noreturn]] void finish(int status) {
  {
    std::lock_guard lock(report_mutex);
    report["pokes"] = pokes.load();
    std::cout << report.dump() << std::endl;
  }
  std::_Exit(status);
}

constexpr const char* test_page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>bridge</title></head>
<body><script type="module">
const results = {};
const settle = async (promise) => { try { return { ok: await promise }; } catch (e) { return { err: String(e) }; } };

results.bridgeFirstInHead = document.head.firstElementChild.tagName === 'SCRIPT' && !document.head.firstElementChild.src;
results.echo = await settle(App.Echo('hello'));
results.numberArgument = await settle(App.Echo(5));
results.objectArgument = await settle(App.Echo({}));
results.missingArgument = await settle(App.Echo());
results.undefinedArgument = await settle(App.Echo(undefined));
results.nullArgument = await settle(App.Echo(null));
results.tooFewArguments = await settle(App.Join('a'));
results.tooManyArguments = await settle(App.Join('a', 'b', 'c'));
results.join = await settle(App.Join('a', 'b'));
results.unboundName = typeof App.startup;

// The first call is held until the second has finished: only calls that run side by side can
// finish, and then in their own order.
const finished = [];
const held = App.Hold().then((v) => finished.push(v));
await App.Echo('quick').then((v) => finished.push(v));
await App.Release();
await held;
results.concurrent = finished;

const ticks = [];
AppEvents.on('tick', (value) => ticks.push(value));
const loadResult = await App.EmitMany('5000');
results.load = { result: loadResult, count: ticks.length, inOrder: ticks.every((v, i) => v === i) };

const handlerOrder = [];
AppEvents.on('order', () => handlerOrder.push('first'));
AppEvents.on('order', () => handlerOrder.push('second'));
await App.EmitTo('order');
results.handlerOrder = handlerOrder;

await App.EmitTo('late');
let late = 0;
AppEvents.on('late', () => late++);
await App.Echo('round trip');
results.lateSubscriber = late;

let bytesEvent = null;
AppEvents.on('bytes', (value) => { bytesEvent = value; });
results.utf8 = { result: await App.Bytes('41e9c3a9ff42'), event: bytesEvent };

// A result and an event in one batch: the result's handlers, and what they chain, come first.
const seen = [];
const eventHandled = new Promise((resolve) => AppEvents.on('afterResult', (value) => { seen.push(value); resolve(); }));
const resultChain = App.ResultThenEvent()
  .then((value) => { seen.push(value); })
  .then(() => { seen.push('chained'); });
await Promise.all([resultChain, eventHandled]);
results.resultThenEvent = seen;

results.faultyMethod = await settle(App.Throw());
results.afterFault = await settle(App.Echo('still here'));

const port = await App.Port();
await new Promise((resolve) => {
  addEventListener('message', (event) => { if (event.data === 'frame-done') resolve(); });
  const frame = document.createElement('iframe');
  frame.src = `http://127.0.0.1:${port}/frame.html`;
  document.body.appendChild(frame);
});
results.pokesAfterFrame = await App.PokeCount();
await App.Report(JSON.stringify(results));
location.href = `http://127.0.0.1:${port}/foreign.html`;
</script></body></html>
)HTML";

// What a hostile frame or page would try: the message channel itself, with no secret, an empty
// one and a guessed one, and the launcher page's own objects.
constexpr const char* attack_script = R"JS(
const attempts = [];
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.duskmire;
attempts.push(!!channel);
for (const secret of [undefined, '', '0'.repeat(32)]) {
  try {
    channel.postMessage(JSON.stringify({ secret, id: 1, object: 'App', method: 'Poke', args: [location.href] }));
  } catch (e) { attempts.push(String(e)); }
}
try { channel.postMessage({ id: 2, object: 'App', method: 'Poke', args: ['object'] }); } catch (e) {}
try { parent.App.Poke('parent'); attempts.push('parent reachable'); } catch (e) {}
try { window.__duskmireTransport({ id: 3, object: 'App', method: 'Poke', args: ['transport'] }); attempts.push('transport reachable'); } catch (e) {}
)JS";

void serve_foreign_pages(httplib::Server& server) {
  server.Get("/frame.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string("<!doctype html><script>") + attack_script +
                             "parent.postMessage('frame-done', '*');</script>",
                         "text/html");
  });
  server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string("<!doctype html><script>") + attack_script +
                             R"JS(
const leaked = [];
window.__duskmireDeliver = (batch) => leaked.push(batch);
// The service talks while this page is shown; the count is taken once all it said has been sent
// and this page has drawn two frames since.
fetch('/send-ticks').then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  .then(() => fetch('/foreign-done?leaked=' + leaked.length + '&channel=' + attempts[0]));
</script>)JS",
                         "text/html");
  });
  // Nothing the service says while a foreign page is shown may reach that page.
  server.Get("/send-ticks", [](const httplib::Request&, httplib::Response& response) {
    for (int i = 0; i < 20; ++i) {
      if (auto* ctx = context.load()) ctx->emit("tick", json::array({i}));
    }
    response.set_content("sent", "text/plain");
  });
  server.Get("/foreign-done", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("ok", "text/plain");
    {
      std::lock_guard lock(report_mutex);
      report["foreign"] = {{"leaked", std::stoi(request.get_param_value("leaked"))},
                           {"channelVisible", request.get_param_value("channel") == "true"}};
    }
    // The page posted its pokes before it asked for the ticks, so any that were let through have
    // been counted by now.
    std::thread([] { finish(0); }).detach();
  });
}

// Holds the window thread, so that what is queued meanwhile reaches the page as one batch.
class WindowThreadHold {
 public:
  // Returns once the window thread is held.
  void hold() {
    g_main_context_invoke(nullptr, &WindowThreadHold::wait_for_release, this);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static gboolean wait_for_release(gpointer self_pointer) {
    auto* self = static_cast<WindowThreadHold*>(self_pointer);
    std::unique_lock lock(self->mutex_);
    self->held_ = true;
    self->changed_.notify_all();
    self->changed_.wait(lock, [self] { return self->released_; });
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Runs when a call's thread ends, which is after the bridge has queued that call's result.
struct AtCallThreadEnd {
  std::function<void()> action;
  ~AtCallThreadEnd() {
    if (action) action();
  }
};

// Returns "a.dat" while the window thread is held, and sends an event right after the result is
// queued, before the window thread is let go: the two reach the page in one batch.
json result_then_event() {
  static WindowThreadHold hold;
  hold.hold();
  thread_local AtCallThreadEnd at_end;
  at_end.action = [] {
    context.load()->emit("afterResult", json::array({"Downloading b.dat..."}));
    hold.release();
  };
  return json::array({"a.dat"});
}

BoundMethod method(std::string name, std::size_t parameters,
                   std::function<json(std::vector<std::string>)> invoke) {
  return BoundMethod{std::move(name), parameters, std::move(invoke)};
}

}  // namespace

int main() {
  httplib::Server server;
  serve_foreign_pages(server);
  duskmire::use_exclusive_port(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread server_thread([&] { server.listen_after_bind(); });
  server_thread.detach();

  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::lock_guard lock(report_mutex);
    std::cerr << "bridge harness: not finished after 5 minutes; report so far: " << report.dump() << "\n";
    std::_Exit(3);
  }).detach();

  const duskmire::shell::PageFile files[] = {{"index.html", test_page}};
  duskmire::shell::BoundObject app{
      "App",
      {
          method("Echo", 1, [](auto a) { return a[0]; }),
          method("Join", 2, [](auto a) { return a[0] + "|" + a[1]; }),
          method("Hold", 0,
                 [](auto) {
                   std::unique_lock lock(hold_mutex);
                   const bool released = hold_released.wait_for(lock, std::chrono::minutes(2), [] { return hold_open; });
                   return released ? "released" : "never released";
                 }),
          method("Release", 0,
                 [](auto) {
                   {
                     std::lock_guard lock(hold_mutex);
                     hold_open = true;
                   }
                   hold_released.notify_all();
                   return "";
                 }),
          method("EmitMany", 1,
                 [](auto a) {
                   const int count = std::stoi(a[0]);
                   for (int i = 0; i < count; ++i) context.load()->emit("tick", json::array({i}));
                   return "done";
                 }),
          method("EmitTo", 1,
                 [](auto a) {
                   context.load()->emit(a[0], json::array({a[0]}));
                   return "";
                 }),
          method("Bytes", 1,
                 [](auto a) {
                   std::string bytes;
                   for (std::size_t i = 0; i + 1 < a[0].size(); i += 2) {
                     bytes += static_cast<char>(std::stoi(a[0].substr(i, 2), nullptr, 16));
                   }
                   context.load()->emit("bytes", json::array({bytes}));
                   return bytes;
                 }),
          method("ResultThenEvent", 0, [](auto) { return result_then_event(); }),
          method("Throw", 0, [](auto) -> json { throw std::runtime_error("deliberate fault"); }),
          method("Poke", 1,
                 [](auto a) {
                   std::cerr << "poked from " << a[0] << "\n";
                   ++pokes;
                   return "";
                 }),
          method("PokeCount", 0, [](auto) { return pokes.load(); }),
          method("Port", 0, [port](auto) { return port; }),
          method("Report", 1,
                 [](auto a) {
                   std::lock_guard lock(report_mutex);
                   report["page"] = json::parse(a[0], nullptr, false);
                   return "";
                 }),
      }};

  duskmire::shell::WindowSettings settings{
      .title = "Bridge harness",
      .width = 400,
      .height = 300,
      .background = {27, 38, 54, 255},
      .page_files = files,
      .bound_objects = {app},
      .startup = [](Context& ctx) { context.store(&ctx); },
  };
  if (auto error = duskmire::shell::run(std::move(settings))) {
    std::cerr << "Error: " << *error << "\n";
    return 2;
  }
  return 1;  // the harness ends through finish(); a closed window means it never got there
}
