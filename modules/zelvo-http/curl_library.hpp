#pragma once

// libcurl, opened the first time a client or a URL needs it rather than linked: most commands
// make no request, and the library with its own dependencies (TLS, Kerberos, LDAP, IDN, ...)
// costs every start of the program several milliseconds of loading and relocating.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace zelvo_http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_unescape) easy_unescape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// The library with every function above, loaded and globally initialised by the first call
// (from any thread); the loader's error text, the same at every call, when it cannot be.
const std::expected<CurlLibrary, std::string>& curl_library();

// Starts loading the library on a blocking thread and returns at once: a command that will talk to
// a model calls it early, so that its first client finds the library (several milliseconds of
// loading and initialisation) ready.
void preload_curl_library();

}  // namespace zelvo_http
