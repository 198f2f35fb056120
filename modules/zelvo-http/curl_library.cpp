/*
 * Opens libcurl at run time, fills a table of its functions and initialises it, all within one
 * function-local static. The first call to curl_library does this work and later calls get the
 * same stored result, be it the table or an error text. The preload runs that same first call on a
 * blocking thread.
 */
#include "zelvo-http/curl_library.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "platform/shared_library.hpp"
#include "zelvo-common/blocking_work.hpp"

namespace zelvo_http {

namespace {

std::expected<CurlLibrary, std::string> load_curl_library() {
  auto library = platform::SharedLibrary::open("libcurl.so.4");
  if (!library) return std::unexpected(std::move(library.error()));
  CurlLibrary api;
  // The binds all run while this list is built, before the loop looks at the first result; the
  // error returned is then the first in list order. One missing function fails the whole load, so
  // users of the table need not test single pointers.
  for (auto bound : {
           library->bind(api.global_init, "curl_global_init"),
           library->bind(api.easy_init, "curl_easy_init"),
           library->bind(api.easy_cleanup, "curl_easy_cleanup"),
           library->bind(api.easy_setopt, "curl_easy_setopt"),
           library->bind(api.easy_getinfo, "curl_easy_getinfo"),
           library->bind(api.easy_pause, "curl_easy_pause"),
           library->bind(api.easy_strerror, "curl_easy_strerror"),
           library->bind(api.easy_unescape, "curl_easy_unescape"),
           library->bind(api.free, "curl_free"),
           library->bind(api.slist_append, "curl_slist_append"),
           library->bind(api.slist_free_all, "curl_slist_free_all"),
           library->bind(api.multi_init, "curl_multi_init"),
           library->bind(api.multi_cleanup, "curl_multi_cleanup"),
           library->bind(api.multi_add_handle, "curl_multi_add_handle"),
           library->bind(api.multi_remove_handle, "curl_multi_remove_handle"),
           library->bind(api.multi_perform, "curl_multi_perform"),
           library->bind(api.multi_poll, "curl_multi_poll"),
           library->bind(api.multi_wakeup, "curl_multi_wakeup"),
           library->bind(api.multi_info_read, "curl_multi_info_read"),
           library->bind(api.url, "curl_url"),
           library->bind(api.url_cleanup, "curl_url_cleanup"),
           library->bind(api.url_set, "curl_url_set"),
           library->bind(api.url_get, "curl_url_get"),
           library->bind(api.url_strerror, "curl_url_strerror"),
       }) {
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  // libcurl's global set-up has to come before other use of it, so it belongs to loading.
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::unexpected(std::string("libcurl could not be initialised: ") + api.easy_strerror(code));
  }
  return api;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
  // The language runs this initialiser once and makes other threads wait for it. A failure is kept
  // as well, so the load is not tried again.
  static const std::expected<CurlLibrary, std::string> loaded = load_curl_library();
  return loaded;
}

void preload_curl_library() {
  boost::asio::post(zelvo_common::blocking_threads(), [] { (void)curl_library(); });
}

}  // namespace zelvo_http
