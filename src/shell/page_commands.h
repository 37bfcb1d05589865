// What every page-facing module writes its commands and its bridge with, beside the argument
// decoding of decode.h: a command run as a task on the async runtime, a reply settled from a
// result, and the guard that keeps a bridge script to the documents of one origin.
//
// Threads: in_task is called by the dispatcher on the UI thread and runs `body` on a worker;
// try_spawn and settle may be called from any thread (a Reply settles once); origin_guarded is
// pure.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shell/shell.h"

namespace tavren::shell {

// How many command tasks may wait or run at once. A page that waits for its answers has a few in
// flight; each waiting task holds its call's arguments (at most 1 MiB of JSON text).
inline constexpr std::size_t kMaxCommandTasks = 64;

// As Application::spawn, for the commands a page calls: refused (false, `task` destroyed unrun)
// while kMaxCommandTasks of them wait or run, so a page that never waits for its answers cannot
// make the queue grow without end.
bool try_spawn(Application& app, std::function<void()> task);

// Takes the call into a task on the async runtime and returns at once; nobody waits for the task.
// `body(app, call)` settles the call (a call it drops rejects by itself). While the runtime holds
// kMaxCommandTasks command tasks the call is not queued but rejected at once with `busy`, the
// command's own failure text.
template <class F>
void in_task(Application& app, CommandCall& call, std::string_view busy, F body) {
  auto taken = std::make_shared<CommandCall>(std::move(call));
  if (!try_spawn(app, [app, taken, body = std::move(body)]() mutable { body(app, *taken); }))
    taken->reply.reject(busy);
}

// Resolves with the value (null for a command without one) or rejects with the error text.
template <class T>
void settle(Reply& reply, Result<T>&& result) {
  if (!result) return reply.reject(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    reply.resolve(nullptr);
  else
    reply.resolve(Json(std::move(*result)));
}

// `script` wrapped so that it runs only in documents of `origin` (a serialised origin), and only
// in top-level ones when `top_level_only`. The origin goes in as a JSON string literal, so no
// origin text can break out of the comparison.
std::string origin_guarded(std::string_view origin, std::string_view script, bool top_level_only);

}  // namespace tavren::shell
