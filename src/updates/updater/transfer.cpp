// libcurl behind the updater's requests: the one place that maps curl's failures to ours.
#include "updates/updater/transfer.h"

#include "updates/updater/curl_api.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tavren::updates::transfer {
namespace {

// Both only ever hold what the loaded library made, so it is loaded when they release it.
struct EasyDeleter {
  // Runs the loaded library's cleanup, so an Easy handle must only hold a handle made by that same
  // library.
  void operator()(CURL* c) const { curl_api::api()->easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_api::api()->slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Compares two strings, folding only the ASCII letters A to Z to lower case, so header names match
// whatever their case; strings of different lengths never match.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs at the front, and also CR and LF at the back, because each header line
// curl passes still ends in its CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State shared with curl's callbacks during one exchange.
struct Exchange {
  // Points at the caller's Sink and must be set before the transfer starts; on_body calls through
  // it without checking.
  const Sink* sink = nullptr;
  long status = 0;
  std::string reason;
  std::optional<uint64_t> content_length;
  bool body_started = false;
  bool stopped = false;  // we ended the body on purpose
  std::optional<uint64_t> max_body;
  uint64_t received = 0;
  bool too_large = false;
  // Only a 2xx answer lets a body reach the sink; any other status makes on_body end the transfer
  // at its first chunk.
  bool ok_status() const { return status >= 200 && status <= 299; }
};

// Gets one raw header line at a time, and returns the full byte count so that curl keeps going.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after any 1xx answer) starts a new header block.
    ex.content_length.reset();
    // For "HTTP/1.1 404 Not Found\r\n", rest is "404 Not Found\r\n", status becomes 404 and reason
    // becomes "Not Found". For "HTTP/2 200\r\n", space is npos, so the reason stays empty.
    const std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const std::size_t space = rest.find(' ');
    ex.status = std::strtol(std::string(rest.substr(0, space)).c_str(), nullptr, 10);
    ex.reason = space == std::string_view::npos ? "" : std::string(trim(rest.substr(space + 1)));
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && ieq(trim(line.substr(0, colon)), "content-length")) {
    // Only a plain decimal number counts; anything else is ignored.
    const std::string_view value = trim(line.substr(colon + 1));
    uint64_t total = 0;
    // With at most 19 digits the value stays below 10^19, which fits in a uint64_t. The loop still
    // runs on text that is not plain, but its total is then dropped.
    bool plain = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') plain = false;
      total = total * 10 + uint64_t(c - '0');
    }
    if (plain) ex.content_length = total;
  }
  return size * count;
}

// Gets each body chunk. Any return other than n makes curl stop the transfer with
// CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex.ok_status() || !ex.sink->body) {
    ex.stopped = true;  // the body of a refused answer is not read
    return CURL_WRITEFUNC_ERROR;
  }
  // Refused before any of it is kept: a server must not make us hold more than the limit.
  if (ex.max_body && (n > *ex.max_body - std::min(ex.received, *ex.max_body) ||
                      (ex.content_length && *ex.content_length > *ex.max_body))) {
    // For example, with max_body 100, received 90 and n 20, the check is 20 > 10, so the body is
    // refused. The std::min keeps the subtraction from wrapping below zero.
    ex.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex.received += n;
  // Calls expect once, just before the first chunk reaches the sink, and only when a plain
  // Content-Length was seen.
  if (!ex.body_started) {
    ex.body_started = true;
    if (ex.content_length && ex.sink->expect) ex.sink->expect(*ex.content_length);
  }
  // The sink declined more data. stopped tells get() that the write error came from this code, so
  // it is not reported as a failure.
  if (!ex.sink->body(data, n)) {
    ex.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

// Builds the "<component>/<version>" text for Request::user_agent; nothing here adds it by itself.
std::string user_agent(std::string_view version) {
  return "tavren-updater/" + std::string(version);
}

// Used only when the status line carried no reason phrase; any code not listed gives "".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Sets up a curl handle, runs the transfer, and then sorts out the result: too large first, then
// curl errors, then success with a status and reason.
std::expected<Response, Failure> get(const Request& request, const Sink& sink) {
  const auto& loaded = curl_api::api();
  if (!loaded)
    return std::unexpected(
        Failure{true, false, 0, "could not create the HTTP client: " + loaded.error()});
  const curl_api::Api& curl = *loaded;
  Easy easy(curl.easy_init());
  if (!easy) return std::unexpected(Failure{true, false, 0, "could not create the HTTP client"});
  CURL* c = easy.get();

  List headers;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    // Any caller header named Accept, in any case, takes the place of request.accept.
    has_accept = has_accept || ieq(name, "accept");
    // slist_append returns the new list head, and the List takes it back. A null return leaves
    // headers empty, and the check that follows then fails the request.
    headers.reset(curl.slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  if (!has_accept)
    headers.reset(curl.slist_append(headers.release(), ("Accept: " + request.accept).c_str()));
  if (!headers)
    return std::unexpected(Failure{true, false, 0, "could not build the request headers"});

  Exchange ex;
  ex.sink = &sink;
  ex.max_body = request.max_body;
  // curl writes its detailed message here. It must outlive easy_perform and is appended to the
  // error text on failure.
  char error[CURL_ERROR_SIZE] = {};
  bool set = true;
  // Once a setopt fails, set stays false and the && skips every later call, so a single check
  // after all the options is enough.
  const auto opt = [&](CURLoption o, auto v) {
    set = set && curl.easy_setopt(c, o, v) == CURLE_OK;
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_USERAGENT, request.user_agent.c_str());
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is an answer like any other non-2xx
  opt(CURLOPT_PROXY, "");           // no proxy, also none from the environment
  opt(CURLOPT_NOPROXY, "*");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Trusted roots as OpenSSL defines them: SSL_CERT_FILE / SSL_CERT_DIR when set; otherwise
  // libcurl's built-in system bundle and directory stay in force.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) opt(CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) opt(CURLOPT_CAPATH, dir);
  opt(CURLOPT_NOSIGNAL, 1L);
  // A timeout of 0 tells libcurl there is no limit on the whole exchange.
  opt(CURLOPT_TIMEOUT_MS, request.timeout ? long(request.timeout->count()) : 0L);
  if (request.low_speed_bytes > 0) {
    opt(CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    opt(CURLOPT_LOW_SPEED_TIME, long(request.low_speed_time.count()));
  }
  if (request.buffer_size > 0) opt(CURLOPT_BUFFERSIZE, request.buffer_size);
  // libcurl refuses a declared length over the limit before the body; on_body counts the rest.
  if (request.max_body) opt(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(*request.max_body));
  opt(CURLOPT_ERRORBUFFER, error);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &ex);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &ex);
  if (!set) return std::unexpected(Failure{true, false, 0, "could not configure the HTTP client"});

  const CURLcode rc = curl.easy_perform(c);
  long status = 0;
  // The status curl reports takes priority; the one parsed by on_header is kept only when curl
  // reports 0.
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) ex.status = status;
  // Either limit check means the same failure, marked as answered because the headers had already
  // arrived.
  if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Failure{
        false, true, ex.status,
        "the body is larger than " + std::to_string(request.max_body.value_or(0)) + " bytes"});
  // A write error is treated as a failure unless on_body set stopped, that is, for a non-2xx
  // answer or a sink that asked to stop.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
    std::string text = curl.easy_strerror(rc);
    if (error[0]) text += std::string(": ") + error;
    // answered is true when a status was known, so the failure happened while the body was
    // arriving.
    return std::unexpected(Failure{false, ex.status != 0, ex.status, std::move(text)});
  }
  Response response{ex.status, ex.reason};
  // For example, "HTTP/2 404" carries no phrase, so the response reason becomes "Not Found".
  if (response.reason.empty()) response.reason = reason_phrase(response.status);
  return response;
}

}  // namespace tavren::updates::transfer
