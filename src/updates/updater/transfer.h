// One HTTP GET over libcurl with the updater's fixed transport rules. Private to the updater.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavren::updates::transfer {

struct Request {
  std::string url;
  std::string user_agent;
  std::string accept;  // replaced by an Accept header among `headers`
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; none: unlimited
  bool https_only = true;                            // else http is allowed too
  std::optional<uint64_t> max_body;  // a body declared or received larger than this fails
  // Fails when fewer than `low_speed_bytes` a second arrive, on average over `low_speed_time`;
  // 0 bytes: no such limit.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Bytes curl reads at once (0: its default); a large body written to disk goes faster in
  // larger pieces.
  long buffer_size = 0;
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, or the usual one for the code
};

// Receives the answer while it arrives. `expect` gets a plain decimal Content-Length before the
// body; `body` gets each chunk and returns false to stop reading (a refused body is not a
// failure). Both run only for a status from 200 to 299.
struct Sink {
  std::function<void(uint64_t total)> expect;
  std::function<bool(const char* data, std::size_t size)> body;
};

struct Failure {
  bool client = false;    // the client could not be built: nothing was sent
  bool answered = false;  // the status line had arrived: the body failed, not the sending
  long status = 0;
  std::string text;
};

std::expected<Response, Failure> get(const Request& request, const Sink& sink);

// "<component>/<version>" for every updater request.
std::string user_agent(std::string_view version);

// The usual reason phrase of a status code ("Not Found"), or "" when there is none.
std::string_view reason_phrase(long status);

}  // namespace tavren::updates::transfer
