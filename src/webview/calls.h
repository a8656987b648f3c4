// Running the page's calls: each on a worker thread of its own, so a slow method never holds up
// the main thread, another call or an event.
#pragma once

#include <functional>
#include <memory>

#include "webview/binding.h"
#include "webview/protocol.h"

namespace lumect::webview {

// Runs the request's method on a new thread and hands its result to answer on that thread; the
// answer must only queue it for the delivering thread.
void StartCall(std::shared_ptr<const Binding> binding, Request request,
               std::function<void(std::int64_t id, base::Result<base::Json>)> answer);

}  // namespace lumect::webview
