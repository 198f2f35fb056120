/*
 * Checks the plain values that pass through an extension's start: the text shown by each error,
 * what copies of the connection settings share, and the three outcomes a start can have. The
 * values are built by hand and read back, so no process or connection is involved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/start_records.hpp"

namespace {

using namespace zelvo::agents::extension;
using zelvo::config::ExtensionConfig;

TEST(ExtensionError, DisplaysItsFixedTextAndWhatItCarries) {
  // One initialize error serves two cases below: shown by itself it gives its message, while as
  // the source of a process exit it stays hidden behind the stderr text.
  auto init = std::make_shared<const McpInitializeError>(McpInitializeError{"connection closed"});
  struct Case {
    ExtensionError error;
    const char* text;
  };
  const Case cases[] = {
      {ExtensionError::Client{{.code = -32603, .message = "boom"}},
       "failed a client call to an MCP server: -32603: boom"},
      {ExtensionError::config("bad key"), "invalid config: bad key"},
      {ExtensionError::setup("Session not found"), "error during extension setup: Session not found"},
      {ExtensionError::TaskJoinError{"task cancelled"}, "join error occurred during task execution: task cancelled"},
      {ExtensionError::IoError{std::make_error_code(std::errc::no_such_file_or_directory)},
       "IO error: No such file or directory"},
      {ExtensionError::InitializeError{init}, "failed to initialize MCP client: connection closed"},
      {ExtensionError::process_exit(ProcessExit{"npx: not found\n", init}),
       "process quit before initialization: stderr = npx: not found\n"},
      {ExtensionError::start_failed("the extension manager is gone"), "the extension manager is gone"},
  };
  // The position in the table doubles as the expected variant index: the first case must be
  // alternative 0, the second 1, and so on. A new case therefore belongs at the place its
  // alternative has in the variant.
  std::size_t index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.variant().index(), index++) << "variants keep their order";
  }
}

TEST(ConnectionSettings, CopiesShareTheirHandles) {
  ConnectionSettings settings{.client_name = "zelvo-cli",
                              .working_dir = "/w",
                              .client_details = {.protocol_version = "2025-11-25"},
                              .timeout = std::chrono::seconds(300),
                              .service_handle = std::make_shared<ServerRequestService>(),
                              .start_cell = make_start_cell()};
  EXPECT_EQ(settings.start_cell->load(), 0u);
  EXPECT_FALSE(settings.extra);
  // Copying the settings copies the shared pointers, not what they point to, while strings and
  // client details become separate values. So 4 stored through the copy is read through the
  // original, whose protocol version stays as it was.
  ConnectionSettings attempt = settings;
  attempt.client_details.protocol_version = "2026-07-28";
  attempt.start_cell->store(4);
  EXPECT_EQ(attempt.service_handle, settings.service_handle);
  EXPECT_EQ(settings.start_cell->load(), 4u);
  EXPECT_EQ(settings.client_details.protocol_version, "2025-11-25");
}

TEST(StartOutcome, HoldsOneOfThreeOutcomes) {
  const ExtensionConfig config = ExtensionConfig::Builtin{.name = "Developer"};
  auto cell = make_start_cell();
  auto started = std::make_shared<const StartedExtension>(
      StartedExtension{.config = config, .resolved_config = config, .key = config.key(), .start_cell = cell});
  // No slot is given above, so the type has to create one itself: present, empty and unlocked. The
  // lock taken by try_lock is released at once because the object lives on in the outcomes below.
  EXPECT_FALSE(started->slot->value);
  EXPECT_TRUE(started->slot->lock.try_lock());
  started->slot->lock.unlock();

  // The order fixes the indexes used below: 0 for started, 1 for declined, 2 for an error.
  StartOutcome outcomes[] = {started, StartDeclined{}, ExtensionError::start_failed("no")};
  EXPECT_EQ(std::get<0>(outcomes[0])->key, "developer");
  EXPECT_EQ(std::get<0>(outcomes[0])->start_cell, cell);
  EXPECT_EQ(outcomes[1].index(), 1u);
  EXPECT_EQ(std::get<2>(outcomes[2]).display(), "no");
}

}  // namespace
