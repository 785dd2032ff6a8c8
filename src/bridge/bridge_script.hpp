#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace duskmire::bridge {

// The script placed first in the page's head. It gives the page one object per bound object
// (window.App with one async function per method) and window.AppEvents.on(name, handler), and
// defines window.__duskmireDeliver(batch), through which the shell hands over queued results
// and events. The page meets a batch's items in order as if each had come in a task of its own:
// a result's promise handlers run before the handlers of any event queued after it. A replay (see
// DeliveryQueue::push_replay) is held until its event has a handler, then handed over as that
// event. It sends
// calls through window.__duskmireTransport(message), which the backend defines for its own top
// frame only (a message without the backend's secret is dropped), and which this script takes
// away from the page as soon as it runs.
std::string bridge_script(const std::vector<shell::BoundObject>& objects);

// `script` inside a <script> element, safe to place in a document.
std::string script_element(std::string_view script);

}  // namespace duskmire::bridge
