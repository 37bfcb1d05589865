// A stand-in for the desktop notification service: owns org.freedesktop.Notifications on a given
// bus, records every Notify call exactly as it arrives (signature and values) and answers each
// one after a chosen delay. Serves on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;

namespace tavren::testing {

struct NotifyCall {
  std::string sender;  // the unique name of the calling connection
  std::string destination, path, interface, member;
  std::string signature;  // of the message body
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string app_icon, summary, body;
  std::vector<std::string> actions;
  std::string hints;  // GVariant text form; "@a{sv} {}" when empty
  int32_t expire_timeout = 0;
  std::chrono::steady_clock::time_point at;
};

class RecordingService {
 public:
  // Connects to the bus at `address` and owns the name; ready() tells whether that worked.
  RecordingService(std::string address, std::chrono::milliseconds reply_delay = {});
  ~RecordingService();

  bool ready() const { return ready_; }
  std::vector<NotifyCall> calls() const;
  // Waits (bounded) until at least n calls were recorded.
  bool wait_calls(size_t n, std::chrono::milliseconds timeout) const;

  // Called on the service's connection thread for each incoming message.
  void record(NotifyCall call);

 private:
  void serve(std::string address);

  const std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<NotifyCall> calls_;
  bool started_ = false;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// One call as a JSON line (for the e2e tests and benchmarks that read the recorder's output).
std::string to_json_line(const NotifyCall& call);

}  // namespace tavren::testing
