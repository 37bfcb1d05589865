// libcurl opened on first use rather than linked: it and the TLS, LDAP, SSH... libraries it pulls
// in would otherwise be mapped into every start of the program, though only the update check and
// download need them. <curl/curl.h> still supplies the types and constants.
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace tavren::updates::curl_api {

// The libcurl functions the updater calls. setopt and getinfo are variadic in libcurl and must be
// called through pointers of that very type.
struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Opens libcurl and initialises it globally, once per process (thread-safe); later calls return
// the same outcome. The error says which library or function is missing.
const std::expected<Api, std::string>& api();

}  // namespace tavren::updates::curl_api
