#pragma once

// A session database in a fresh temporary directory, opened as the store opens it, and removed
// with the directory at the end of a benchmark.

#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo_bench {

struct BenchDatabase {
  std::filesystem::path dir;
  std::unique_ptr<zelvo::session::SessionStore> store;
  zelvo::session::SessionPool pool;

  BenchDatabase() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / fmt::format("zelvo-bench-{:08x}", rd());
    store = std::make_unique<zelvo::session::SessionStore>(dir);
    auto opened = zelvo::session::open_session_store(*store);
    if (opened) pool = *opened;
  }
  ~BenchDatabase() {
    pool.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;
};

}  // namespace zelvo_bench
