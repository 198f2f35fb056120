#pragma once

// Command bodies of the terminal program run in tests over the turn harness's services: a
// scripted provider named "scripted" configured as the active one, a real sessions.db, and a
// command context whose agent services are the harness's. The process works in the sandbox's
// "project" directory for the length of a test.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "testing/core/turn_harness.hpp"
#include "zelvo-cli/commands/command_context.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"

namespace zelvo_cli::test_support {

class CliHarness : public zelvo::agents::turn_testing::TurnHarness {
 protected:
  CliHarness() {
    sandbox.write_config("active_provider: scripted\nZELVO_MODEL: scripted-model\n");
    std::filesystem::create_directories(sandbox.root() / "project");
    std::filesystem::current_path(sandbox.root() / "project");
  }
  ~CliHarness() override { std::filesystem::current_path(previous_dir); }

  CommandContext context() {
    auto services_handle = services;
    ServicesFactory factory = [services_handle]() -> boost::asio::awaitable<
                                  zelvo::agents::ServiceResult<std::shared_ptr<zelvo::agents::AgentServices>>> {
      co_return services_handle;
    };
    return CommandContext{sandbox.config(), output::plain_console(out, err), nullptr, input, store, factory, false};
  }

  // Runs `task` on the harness's io_context, where the services do their background work.
  template <class T>
  T run_on_io(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
      io.stop();
    });
    io.restart();
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(result) << "the task did not end";
    return result ? std::move(*result) : T{};
  }

  void clear_output() {
    out.str("");
    err.str("");
  }

  std::filesystem::path previous_dir = std::filesystem::current_path();
  std::ostringstream out;
  std::ostringstream err;
  // What the renderers write to the process's streams lands in `out` and `err` too.
  output::OutputCapture capture{out, err};
  std::istringstream input;
};

}  // namespace zelvo_cli::test_support
