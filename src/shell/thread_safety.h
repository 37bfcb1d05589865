// Shared state the compiler checks: with clang and -Wthread-safety, a field marked
// TAVREN_GUARDED_BY(m) may be touched only while `m` is held, and a function marked
// TAVREN_REQUIRES(m) may be called only with it held. Other compilers see plain code.
// `Mutex` and `MutexLock` are std::mutex and std::lock_guard with the marks the analysis needs
// (the standard library's own carry none).
//
// Threads: a Mutex is shared by any threads; a MutexLock belongs to the thread that made it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TAVREN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TAVREN_THREAD_ATTRIBUTE(x)
#endif

#define TAVREN_CAPABILITY(x) TAVREN_THREAD_ATTRIBUTE(capability(x))
#define TAVREN_SCOPED_CAPABILITY TAVREN_THREAD_ATTRIBUTE(scoped_lockable)
#define TAVREN_GUARDED_BY(x) TAVREN_THREAD_ATTRIBUTE(guarded_by(x))
#define TAVREN_PT_GUARDED_BY(x) TAVREN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define TAVREN_REQUIRES(...) TAVREN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TAVREN_ACQUIRE(...) TAVREN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TAVREN_RELEASE(...) TAVREN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TAVREN_EXCLUDES(...) TAVREN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TAVREN_ASSERT_CAPABILITY(x) TAVREN_THREAD_ATTRIBUTE(assert_capability(x))

namespace tavren::shell {

class TAVREN_CAPABILITY("mutex") Mutex {
 public:
  void lock() TAVREN_ACQUIRE() { m_.lock(); }
  void unlock() TAVREN_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// The UI (main) thread as a capability: what only the UI thread may touch is
// TAVREN_GUARDED_BY(ui_thread), functions that must run there are TAVREN_REQUIRES(ui_thread), and
// the entry points GTK, WebKit and run_on_ui call there (signal handlers, posted work) begin with
// on_ui(), which tells the analysis where it stands.
class TAVREN_CAPABILITY("role") ThreadRole {};
inline ThreadRole ui_thread;
inline void on_ui() TAVREN_ASSERT_CAPABILITY(ui_thread) {}

class TAVREN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TAVREN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() TAVREN_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace tavren::shell
