#include "bridge/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace duskmire::bridge {
namespace {

constexpr std::string_view bridge_core = R"JS((function (bound) {
  "use strict";
  if (window.__duskmireDeliver) return;
  const transport = window.__duskmireTransport;
  delete window.__duskmireTransport;

  const pending = new Map();
  const handlers = new Map();
  // Each document counts its calls from a point of its own: a result still on its way to a
  // document the view has since replaced (a reload) names a call this one never made.
  let nextId = 1 + Math.floor(Math.random() * 2 ** 48);

  function call(object, method, args) {
    return new Promise(function (resolve, reject) {
      if (typeof transport !== "function") {
        reject("the launcher's bridge is not available on this page");
        return;
      }
      let id = nextId++;
      while (pending.has(id)) id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        // JSON.stringify turns undefined array members into null, as the service expects.
        transport({ id: id, object: object, method: method, args: JSON.parse(JSON.stringify(args)) });
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  for (const [object, methods] of Object.entries(bound)) {
    const target = {};
    for (const method of methods) {
      target[method] = function () { return call(object, method, Array.prototype.slice.call(arguments)); };
    }
    window[object] = Object.freeze(target);
  }

  // Replays: the latest value of each event the service sent before this document existed, handed
  // over again after a reload. Each waits here, in the order the service sent them, until its event
  // has a handler, and a newer value of its event replaces it meanwhile. Only a document that was
  // sent replays holds anything: otherwise an event nobody has subscribed to is lost.
  const held = new Map();
  let releaseQueued = false;
  const releaseChannel = new MessageChannel();
  const queueRelease = releaseChannel.port2.postMessage.bind(releaseChannel.port2);

  function hold(item) {
    held.delete(item.name);
    held.set(item.name, item.values);
  }

  window.AppEvents = Object.freeze({
    on: function (name, handler) {
      if (typeof handler !== "function") throw new TypeError("handler must be a function");
      const list = handlers.get(name) || [];
      list.unshift(handler);  // the most recently subscribed handler runs first
      handlers.set(name, list);
      if (held.has(name) && !releaseQueued) {
        releaseQueued = true;
        queueRelease(null);
      }
    },
  });

  // What the shell has handed over and the page has not yet seen, in order. A settled promise
  // runs its handlers later, as microtasks, so after each result or refusal the rest waits for a
  // task of its own: the page then meets every item as if it had come on its own, and the events
  // behind a result never overtake what that result's handlers do.
  const backlog = [];
  let next = 0;
  let resumeQueued = false;
  const resumeChannel = new MessageChannel();
  const queueResume = resumeChannel.port2.postMessage.bind(resumeChannel.port2);

  function settle(item) {
    const promise = pending.get(item.id);
    if (!promise) return false;
    pending.delete(item.id);
    if (item.kind === "result") promise.resolve(item.value);
    else promise.reject(item.reason);
    return true;
  }

  function handOver() {
    while (next < backlog.length) {
      const item = backlog[next++];
      if (item.kind === "event" || item.kind === "replay") {
        const subscribed = (handlers.get(item.name) || []).slice();
        if (subscribed.length === 0 && (item.kind === "replay" || held.has(item.name))) hold(item);
        for (const handler of subscribed) {
          try { handler.apply(null, item.values); } catch (error) { console.error(error); }
        }
      } else if (settle(item) && next < backlog.length) {
        backlog.splice(0, next);
        next = 0;
        resumeQueued = true;
        queueResume(null);
        return;
      }
    }
    backlog.length = 0;
    next = 0;
  }

  resumeChannel.port1.onmessage = function () {
    resumeQueued = false;
    handOver();
  };

  // In a task of its own once the page has subscribed (the page subscribes to its events one after
  // another in one go): what is held for the events that now have handlers goes first, ahead of
  // anything that came after it.
  releaseChannel.port1.onmessage = function () {
    releaseQueued = false;
    const released = [];
    for (const [name, values] of held) {
      if ((handlers.get(name) || []).length === 0) continue;
      held.delete(name);
      released.push({ kind: "event", name: name, values: values });
    }
    backlog.splice(next, 0, ...released);
    if (!resumeQueued) handOver();
  };

  Object.defineProperty(window, "__duskmireDeliver", {
    value: function (batch) {
      for (const item of batch) backlog.push(item);
      // While a resume is queued, earlier items still wait; these go behind them.
      if (!resumeQueued) handOver();
    },
  });
})()JS";

}  // namespace

std::string bridge_script(const std::vector<shell::BoundObject>& objects) {
  nlohmann::json bound = nlohmann::json::object();
  for (const auto& object : objects) {
    auto& names = bound[object.name] = nlohmann::json::array();
    for (const auto& method : object.methods) names.push_back(method.name);
  }
  // The core ends in "(": the bound names are its one argument, as JSON.
  std::string script(bridge_core);
  script += bound.dump();
  script += ");\n";
  return script;
}

std::string script_element(std::string_view script) {
  // "</" may not appear inside a script element; in JavaScript "<\/" means the same.
  std::string escaped;
  escaped.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    escaped += script[i];
    if (script[i] == '<' && i + 1 < script.size() && script[i + 1] == '/') escaped += '\\';
  }
  return "<script>" + escaped + "</script>";
}

}  // namespace duskmire::bridge
