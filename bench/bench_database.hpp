#pragma once

// A session database in a fresh temporary directory, opened with the store's own opening and
// removed again at the end.

#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "zelvo/session/session_store.hpp"

namespace zelvo_bench {

using zelvo::session::SessionPool;
using zelvo::session::SessionStore;

struct BenchDatabase {
  std::filesystem::path dir;
  std::unique_ptr<SessionStore> store;
  SessionPool pool;

  BenchDatabase() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / fmt::format("zelvo-bench-{:08x}", rd());
    store = std::make_unique<SessionStore>(dir);
    auto opened = zelvo::session::open_session_store(*store);
    if (opened) pool = *opened;
  }
  ~BenchDatabase() {
    pool.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace zelvo_bench
