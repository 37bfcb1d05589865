/*
 * Loads libcurl at run time instead of linking it and resolves the functions the updater calls
 * into an Api table. It then initialises libcurl globally. The first call to api() does this work,
 * and every later call gets the same outcome, whether success or failure.
 */
#include "updates/updater/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace tavren::updates::curl_api {
namespace {

constexpr const char* library = "libcurl.so.4";

std::expected<Api, std::string> open() {
  // Never closed: libcurl keeps global state for the life of the process.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load ") + library +
                           (why ? std::string(": ") + why : ""));
  }
  std::string missing;
  // dlerror() is cleared before each lookup. Only the first missing name is kept for the message.
  const auto resolve = [&]<typename F>(F*& slot, const char* name) {
    dlerror();
    slot = reinterpret_cast<F*>(dlsym(handle, name));
    if (!slot && missing.empty()) missing = name;
  };
  Api a{};
  // curl_global_init has no slot in Api; it is needed only once, here.
  CURLcode (*global_init)(long) = nullptr;
  resolve(global_init, "curl_global_init");
  resolve(a.easy_init, "curl_easy_init");
  resolve(a.easy_cleanup, "curl_easy_cleanup");
  resolve(a.easy_setopt, "curl_easy_setopt");
  resolve(a.easy_perform, "curl_easy_perform");
  resolve(a.easy_getinfo, "curl_easy_getinfo");
  resolve(a.easy_strerror, "curl_easy_strerror");
  resolve(a.slist_append, "curl_slist_append");
  resolve(a.slist_free_all, "curl_slist_free_all");
  // A missing symbol closes the library again before the table could be used.
  if (!missing.empty()) {
    dlclose(handle);
    return std::unexpected(std::string(library) + " lacks " + missing);
  }
  // Without it the TLS back end is not set up; every transfer would fail in odd ways.
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string("curl_global_init failed (") + std::to_string(code) + ")");
  return a;
}

}  // namespace

const std::expected<Api, std::string>& api() {
  static std::once_flag once;
  static std::expected<Api, std::string> loaded = std::unexpected(std::string());
  // Concurrent first calls wait for the one open(). A failure is cached too, so a missing library
  // is not retried.
  std::call_once(once, [] { loaded = open(); });
  return loaded;
}

}  // namespace tavren::updates::curl_api
