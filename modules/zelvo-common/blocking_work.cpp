#include "zelvo-common/blocking_work.hpp"

#include <algorithm>
#include <thread>

namespace zelvo_common {

boost::asio::thread_pool& blocking_threads() {
  static boost::asio::thread_pool threads(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
  return threads;
}

}  // namespace zelvo_common
