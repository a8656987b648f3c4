/*
 * Moves the binding, request and callback into the closure of an owned thread, so they live until
 * the answer is handed over.
 */
#include "webview/calls.h"

#include <utility>

#include "base/process_threads.h"

namespace lumect::webview {

void StartCall(std::shared_ptr<const Binding> binding, Request request,
               std::function<void(std::int64_t id, base::Result<base::Json>)> answer) {
  base::StartOwnedThread(
      [binding = std::move(binding), request = std::move(request), answer = std::move(answer)] {
        // A null binding still produces an answer, an error under the request's id.
        base::Result<base::Json> result =
            binding ? binding->Call(request.method, request.args)
                    : base::Result<base::Json>(base::Failf("no bound object"));
        answer(request.id, std::move(result));
      });
}

}  // namespace lumect::webview
