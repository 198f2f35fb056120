#include "zelvo/session/database_threads.hpp"

#include "zelvo/session/conversation_rows.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::session {

boost::asio::thread_pool& database_threads() {
  construct_decode_workers();
  static boost::asio::thread_pool pool(kServingPoolSize);
  return pool;
}

boost::asio::thread_pool& writer_thread() {
  construct_decode_workers();
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace zelvo::session
