// A second process for the session store tests. Each report goes to standard output as one line,
// written only after what it reports is committed.
//
//   store_test_helper create <data dir> <count>
//       creates <count> sessions through the store and prints each identifier
//   store_test_helper append <database> <session id> <first number>
//       appends messages numbered from <first number> upwards, each in its own immediate
//       transaction, printing each number once committed; runs until killed

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zelvo-provider-types/tests/async_run.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

using namespace zelvo::session;

namespace {

void report(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line, unbuffered, so that a kill never leaves a report for an uncommitted row.
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

int create(const std::filesystem::path& data_dir, int count) {
  SessionStore store(data_dir);
  for (int i = 0; i < count; ++i) {
    auto created = zelvo_test::run_async(
        create_session(store, data_dir, "helper", SessionType::Hidden, zelvo::config::ZelvoMode::Auto));
    if (!created) {
      std::fprintf(stderr, "create: %s\n", created.error().display().c_str());
      return 1;
    }
    report(created->id);
  }
  return 0;
}

int append(const std::filesystem::path& database, const std::string& session_id, long first) {
  auto pool = sql::ConnectionPool::create(store_connection_options(database), serving_pool_options());
  auto connection = pool->acquire();
  if (!connection) return 1;
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (long n = first;; ++n) {
    auto tx = sql::Transaction::begin_immediate(**connection);
    if (!tx) return 1;
    // Bodies of varying size, some spanning several pages.
    const std::string body(std::uniform_int_distribution<std::size_t>(10, 12'000)(random), 'x');
    auto insert = tx->prepare(
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
        "VALUES (?, ?, 'user', ?, ?, '{}')");
    if (!insert) return 1;
    insert->bind(1, fmt::format("m{}", n))
        .bind(2, session_id)
        .bind(3, fmt::format(R"([{{"type":"text","text":"{}"}}])", body))
        .bind(4, static_cast<std::int64_t>(n));
    if (!insert->run()) return 1;
    if (!tx->commit()) return 1;
    report(std::to_string(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "create" && argc == 4) return create(argv[2], std::atoi(argv[3]));
  if (mode == "append" && argc == 5) return append(argv[2], argv[3], std::atol(argv[4]));
  std::fprintf(stderr, "usage: store_test_helper create <data dir> <count> | append <database> <session> <first>\n");
  return 2;
}
