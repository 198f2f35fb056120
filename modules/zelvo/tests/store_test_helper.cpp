// A second process for the session store tests. Each report goes to standard output as one line,
// written only after what it reports is committed.
//
//   store_test_helper create <data dir> <count>
//       creates <count> sessions through the store and prints each identifier
//   store_test_helper append <database> <session id> <first number>
//       appends messages created at <first number> upwards through the store's append, each in
//       its own transaction, printing each number once committed; runs until killed
//   store_test_helper steps <data dir> <session id> <first number>
//       stores steps of a turn through the turn persistence from <first number> upwards, each
//       the model's tool request "call-<n>" (message "request-<n>"), the mark that it waits for
//       the user and the confirmation request (message "ask-<n>"), printing each number once its
//       step is committed; runs until killed
//   store_test_helper add <data dir> <session id> <count>
//       appends <count> messages through the store whose creation times go backwards and jump
//       around, so that only the store's own rule keeps the stored times in order; prints
//       "done" at the end

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "testing/async_run.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/turn_persistence.hpp"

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
    auto created = zelvo_testing::run_async(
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
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (long n = first;; ++n) {
    // Bodies of varying size, some spanning several pages.
    const std::string body(std::uniform_int_distribution<std::size_t>(10, 12'000)(random), 'x');
    auto message = zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), body);
    message.created = n;
    message.id = fmt::format("m{}", n);
    if (auto r = blocking::add_message(*pool, session_id, message); !r) {
      std::fprintf(stderr, "append: %s\n", r.error().display().c_str());
      return 1;
    }
    report(std::to_string(n));
  }
}

// The writes of the step that asks the user about call <n>, as the model and the approval leave them.
std::vector<SessionWrite> confirmation_step(long n, std::size_t body_size) {
  namespace pt = zelvo_provider_types;
  const auto call_id = fmt::format("call-{}", n);
  pt::ToolRequest request;
  request.id = call_id;
  request.tool_call = pt::mcp::CallToolRequestParams{
      std::nullopt, "developer__shell", nlohmann::ordered_json{{"command", std::string(body_size, 'x')}}};
  auto asking = pt::message_with_content(pt::new_assistant_message(), request);
  asking.id = fmt::format("request-{}", n);
  asking.created = n;
  pt::ToolConfirmationData asked;
  asked.id = call_id;
  asked.tool_name = "developer__shell";
  auto confirmation = pt::message_with_content(pt::new_assistant_message(), pt::ActionRequired{std::move(asked)});
  confirmation.id = fmt::format("ask-{}", n);
  confirmation.created = n;
  std::vector<SessionWrite> step;
  step.push_back(append_message(std::move(asking)));
  step.emplace_back(MessageWrite{MergeToolRequestMeta{call_id, nlohmann::ordered_json{{"zelvo.executable", false}}}});
  step.push_back(append_message(std::move(confirmation)));
  return step;
}

int steps(const std::filesystem::path& data_dir, const std::string& session_id, long first) {
  auto store = std::make_shared<SessionStore>(data_dir);
  Session session;
  session.id = session_id;
  const PricingLookup no_prices = [](std::string_view, std::string_view) {
    return std::optional<zelvo_provider_types::Pricing>();
  };
  boost::asio::io_context io;
  auto [events, unread] = zelvo_common::make_unbounded_channel<zelvo::session::AgentEvent>(io.get_executor());
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (long n = first;; ++n) {
    auto step = confirmation_step(n, std::uniform_int_distribution<std::size_t>(10, 12'000)(random));
    auto stored = zelvo_testing::run_async(persist_turn_messages(store, session, step, events, no_prices));
    if (!stored) {
      std::fprintf(stderr, "steps: %s\n", stored.error().display().c_str());
      return 1;
    }
    report(std::to_string(n));
  }
}

int add(const std::filesystem::path& data_dir, const std::string& session_id, int count) {
  SessionStore store(data_dir);
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int i = 0; i < count; ++i) {
    auto message = zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(),
                                                   fmt::format("helper {} message {}", ::getpid(), i));
    message.created = 1'700'000'000 - i + std::uniform_int_distribution<int>(-50, 50)(random);
    auto added = zelvo_testing::run_async(add_message(store, session_id, std::move(message)));
    if (!added) {
      std::fprintf(stderr, "add: %s\n", added.error().display().c_str());
      return 1;
    }
  }
  report("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "create" && argc == 4) return create(argv[2], std::atoi(argv[3]));
  if (mode == "append" && argc == 5) return append(argv[2], argv[3], std::atol(argv[4]));
  if (mode == "steps" && argc == 5) return steps(argv[2], argv[3], std::atol(argv[4]));
  if (mode == "add" && argc == 5) return add(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: store_test_helper create <data dir> <count> | append <database> <session> <first> | steps <data dir> <session> <first> | add <data dir> <session> <count>\n");
  return 2;
}
