// Guarded<T>: a value behind one mutex that remembers a holder which failed. When code holding
// the lock throws, the value may be half-written, so the guard marks itself unusable for the rest
// of the process and every later access answers the guard's fixed text without touching the value.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/thread_safety.h"

namespace tavren::shell {

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string unusable_text, T value = T{})
      : text_(std::move(unusable_text)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value) under the lock and returns its result, or the unusable text when the mark is
  // set. An exception from fn sets the mark and propagates to the caller.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    using R = std::invoke_result_t<F, T&>;
    MutexLock lock(mutex_);
    if (unusable_) return std::unexpected(text_);
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(fn), value_);
        return {};
      } else {
        return std::invoke(std::forward<F>(fn), value_);
      }
    } catch (...) {
      unusable_ = true;
      throw;
    }
  }

  bool unusable() const {
    MutexLock lock(mutex_);
    return unusable_;
  }

 private:
  mutable Mutex mutex_;
  bool unusable_ TAVREN_GUARDED_BY(mutex_) = false;
  const std::string text_;
  T value_ TAVREN_GUARDED_BY(mutex_);
};

}  // namespace tavren::shell
