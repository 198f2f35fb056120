/*
 * Builds a ready terminal session from parsed options by running numbered steps in a fixed order,
 * each relying on what earlier ones settled or stored. Service creation comes first because the
 * store and the provider registry are taken from it. The chosen session id then ties together the
 * updates to the stored record, the provider and the background extension start. Failures travel
 * in two forms: those already printed carry an exit status, while plain messages come back
 * unprinted. build_cli_session wraps build_session and prints the second kind with keychain
 * advice, so callers of the wrapper see one kind of failure.
 */
#include "zelvo-cli/session/builder/session_builder.hpp"

#include <boost/asio/this_coro.hpp>

#include "zelvo-cli/session/completion/completion_refresh.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/session/builder/extension_collection.hpp"
#include "zelvo-cli/session/builder/provider_resolution.hpp"
#include "zelvo-cli/session/output/banner.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/tool_result_meta.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/frontend/agent_services_setup.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/system_prompt_extras.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace session = zelvo::session;

namespace {

// Starts with a slash, which is why keychain_troubleshooting_url strips trailing slashes from the
// base before joining the two.
constexpr std::string_view kTroubleshootingPath = "/docs/troubleshooting/#keychainkeyring-errors";
constexpr std::string_view kDefaultDocsUrl = "https://docs.pelloran.org";

// Paths compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The four-iterator form also compares lengths, so a parent directory never equals its child.
  // Repeated separators don't count: "/work//app" equals "/work/app". The comparison is purely
  // textual, so a symbolic link and its target are different paths here.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Used by build_session when the environment has no factory of its own. It yields the same result
// type as that factory, so the caller handles both alike.
boost::asio::awaitable<ServicesFactory::result_type::value_type> default_services(const zelvo::config::Config& config) {
  auto setup = agents::agent_services_default_config(config);
  // The setup's error is wrapped as an AgentError so that both failure points of this coroutine
  // return the same error type.
  if (!setup) co_return std::unexpected(agents::AgentError(setup.error()));
  // The services are given the executor this coroutine is itself running on.
  auto executor = co_await boost::asio::this_coro::executor;
  auto made = co_await agents::agent_services_new(std::move(*setup), config, executor);
  co_return made;
}

// Step 7 of building: a resumed session that was started in another directory.
boost::asio::awaitable<std::expected<void, CliError>> check_working_directory(const SessionBuilderConfig& setup,
                                                                             session::SessionStore& store,
                                                                             const std::string& session_id,
                                                                             const BuilderEnvironment& env) {
  // Returns success in more cases than a match: staying put, declining the question and failing to
  // switch back all let the build go on. Errors are kept for an unreadable record, an unknown
  // current directory or a question that could not be answered.
  const auto& console = env.console;
  auto record = co_await session::get_session(store, session_id, false);
  if (!record)
    co_return std::unexpected(print_and_exit(console, "Failed to read session metadata: " + record.error().display()));
  std::error_code ec;
  // The error_code overloads report through ec instead of throwing, so a current directory that
  // was deleted becomes a printed failure rather than an exception leaving the coroutine.
  const auto current = std::filesystem::current_path(ec);
  if (ec)
    co_return std::unexpected(print_and_exit(console, "Failed to get current working directory: " + ec.message()));
  const auto& original = record->working_dir;
  if (same_path(original, current)) co_return std::expected<void, CliError>{};
  // Without a user to ask, the process keeps its current directory and the difference is only
  // reported.
  if (!setup.interactive) {
    output::print_warning_line(console, "Warning: Working directory differs from session (current: " + current.string() +
                                            ", session: " + original.string() + "). Staying in current directory.");
    co_return std::expected<void, CliError>{};
  }
  const auto& paint = console.out_paint;
  const std::string question = paint("WARNING:", output::kYellow) +
                               " The original working directory of this session was set to " +
                               paint(original.string(), output::kCyan) + ". Your current directory is " +
                               paint(current.string(), output::kCyan) +
                               ". Do you want to switch back to the original working directory?";
  // The prompts pointer may be null, and it is checked here because only an interactive session in
  // a different directory needs it.
  if (!env.prompts)
    co_return std::unexpected(print_and_exit(console, "Failed to get user input: no terminal to ask on"));
  // The closure gets its own shared pointer and its own copy of the question, so the blocking work
  // does not depend on references into this coroutine. Waiting for a keypress goes through
  // run_blocking for the same reason as file reads: it would otherwise hold up the thread running
  // the coroutine.
  auto prompts = env.prompts;
  auto ask = [prompts, question] { return prompts->confirm(question, true); };
  auto answer = co_await zelvo_common::run_blocking(std::move(ask));
  if (!answer) co_return std::unexpected(print_and_exit(console, "Failed to get user input: " + answer.error()));
  // The answer has two layers: the first test caught a failed prompt, this one a plain "no", which
  // is a normal outcome.
  if (!*answer) co_return std::expected<void, CliError>{};
  if (std::filesystem::exists(original, ec)) {
    // This changes the directory of the whole process, so relative paths used later, such as a
    // relative system prompt file in step 14, resolve against the restored directory. A failed
    // switch is printed but doesn't stop the build.
    std::filesystem::current_path(original, ec);
    if (ec) output::render_cli_error(console, "Failed to switch to original working directory: " + ec.message());
  } else {
    output::render_cli_error(console, "Cannot switch to original working directory - " +
                                          paint(original.string(), output::kCyan) + " no longer exists");
  }
  co_return std::expected<void, CliError>{};
}

// An unset value and an unrecognised one both give an empty result; the difference is that the
// second also writes a line to the error stream.
std::optional<EditMode> configured_edit_mode(const zelvo::config::Config& config, const output::Console& console) {
  auto text = config.get_param<std::string>("EDIT_MODE");
  if (!text) return std::nullopt;
  std::string lower = *text;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes. "VI" and "Vi" both become "vi".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "vi") return EditMode::Vi;
  if (lower == "emacs") return EditMode::Emacs;
  console.err << "Invalid EDIT_MODE specified, defaulting to Emacs\n";
  console.err.flush();
  return std::nullopt;
}

// Keeps the failed results in their given order and drops the successes, so an empty list means
// that no extension reported a failure. A failure without a text gets an empty one.
std::vector<ExtensionStartFailure> start_failures(const std::vector<agents::ExtensionLoadResult>& results) {
  std::vector<ExtensionStartFailure> failures;
  for (const auto& result : results)
    if (!result.success) failures.push_back({result.name, result.error.value_or(std::string())});
  return failures;
}

// The background start of the session's extensions: every extension of the stored set at once.
ExtensionLoadingTask start_warm_up(std::shared_ptr<agents::AgentServices> services, std::string session_id,
                                   const boost::asio::any_io_executor& executor) {
  // Capturing the shared pointer keeps the services alive while loading runs, even if the builder
  // has returned. The captures live in the closure, not in the coroutine frame, so the closure
  // must outlive the coroutine it starts.
  auto body = [services, session_id]() -> boost::asio::awaitable<ExtensionLoading> {
    auto loaded = co_await services->extension_manager()->load_session_extensions(session_id);
    // Two levels of failure are kept apart: not being able to load the set at all is an error,
    // while single extensions that did not start are part of the successful value.
    if (!loaded) co_return std::unexpected(CliError(loaded.error().message));
    co_return start_failures(*loaded);
  };
  auto on_exception = extension_loading_failed;
  return ExtensionLoadingTask::spawn(executor, std::move(body), std::move(on_exception));
}

}  // namespace

// build_session calls this twice, for the hidden session it creates in step 5 and for the mode it
// stores in step 10, so both follow the same fallback rule.
zelvo::config::ZelvoMode configured_zelvo_mode(const zelvo::config::Config& config) {
  return zelvo::config::get_zelvo_mode(config).value_or(zelvo::config::ZelvoMode::Auto);
}

// A case-sensitive substring search that decides whether step 9 may fall back to the configured
// provider. "API_KEY is not set" qualifies; "connection refused" does not. Changing the wording of
// such errors elsewhere therefore changes which resumed sessions can fall back.
bool is_missing_config_error(std::string_view text) {
  return text.find("is not set") != std::string_view::npos || text.find("not configured") != std::string_view::npos ||
         text.find("Configuration value not found") != std::string_view::npos;
}

// Reads loosely typed configuration, so each level is checked for its shape before use. Entries of
// another shape are skipped without a message, since this function only looks for one extension
// type.
std::vector<std::string> unsupported_extension_warnings(const zelvo::config::Config& config) {
  std::vector<std::string> warnings;
  const auto values = config.load_merged_config_values();
  const auto* section = values.is_mapping() ? values.find("extensions") : nullptr;
  if (!section || !section->untagged().is_mapping()) return warnings;
  for (const auto& entry : section->untagged().as_mapping()) {
    const auto& body = entry.value.untagged();
    if (!body.is_mapping()) continue;
    const auto* type = body.find("type");
    // The match is exact and case-sensitive, and an entry without a string type is passed over.
    if (!type || !type->untagged().is_string() || type->untagged().as_string() != "sse") continue;
    // The entry's key is the first choice of name and a string "name" inside the body replaces it.
    // Key "files" with name "File Server" is reported as 'File Server'; without that field it is
    // reported as 'files'.
    std::string name = entry.key.untagged().is_string() ? entry.key.untagged().as_string() : std::string();
    if (const auto* given = body.find("name"); given && given->untagged().is_string()) name = given->untagged().as_string();
    warnings.push_back("'" + name + "': SSE is unsupported, migrate to streamable_http");
  }
  return warnings;
}

std::string keychain_troubleshooting_url(const zelvo::config::Config& config) {
  std::string base = config.get_param<std::string>("ZELVO_DOCS_URL").value_or(std::string(kDefaultDocsUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The base has no trailing slash at this point and the path begins with one, so the join has
  // exactly one slash however many the setting ended with.
  return base + std::string(kTroubleshootingPath);
}

// The options are taken by value and belong to the coroutine, but the environment is held by
// reference across every suspension, so the caller must keep it alive until the result arrives.
boost::asio::awaitable<std::expected<CliSession, CliError>> build_session(SessionBuilderConfig setup,
                                                                         const BuilderEnvironment& env) {
  auto& config = env.config;
  const auto& console = env.console;

  // 1. The build's agent services.
  ServicesFactory::result_type::value_type made;
  if (env.make_services)
    made = co_await env.make_services();
  else
    made = co_await default_services(config);
  // Returned without printing, unlike the failures made with print_and_exit; build_cli_session
  // adds the output for this kind.
  if (!made) co_return std::unexpected(CliError(made.error().message));
  std::shared_ptr<agents::AgentServices> services = std::move(*made);
  // Borrowed from the services object, so the reference is valid only while the shared pointer
  // above is held.
  auto& store = *services->store;

  // 2. Provider and model.
  auto resolved_or = co_await resolve_provider_and_model(setup, store, config, services->provider_manager->registry(),
                                                         console);
  // Already printed by the resolver, so it is passed on as it is; printing here would show it
  // twice.
  if (!resolved_or) co_return std::unexpected(std::move(resolved_or.error()));
  ResolvedModel resolved = std::move(*resolved_or);

  // 3. The recipe's response schema.
  if (setup.recipe && setup.recipe->response) {
    // Checks the outer form only: a missing schema, a non-object such as a list, and an empty
    // object {} are each refused. This happens before step 5, so a bad recipe doesn't leave a new
    // session behind.
    const auto& schema = setup.recipe->response->json_schema;
    std::string problem;
    if (!schema)
      problem = "json_schema is required";
    else if (!schema->is_object())
      problem = "json_schema must be an object";
    else if (schema->empty())
      problem = "json_schema must not be empty";
    if (!problem.empty()) co_return std::unexpected(print_and_exit(console, "Invalid recipe response: " + problem));
    zelvo_common::log_target("zelvo_cli::session::builder")
        ->warn("checking a recipe's response schema against the JSON Schema rules is not available in this build");
  }

  // 4. The approval mode a new session is stored with.
  const auto mode = configured_zelvo_mode(config);

  // 5. The session.
  std::string session_id;
  // Tested first, so here it takes precedence over both a resume request and a given session id.
  // The new session is stored too, but with the Hidden type.
  if (setup.no_session) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) co_return std::unexpected(print_and_exit(console, "Could not get working directory: " + ec.message()));
    auto created = co_await session::create_session(store, cwd, "CLI Session", session::SessionType::Hidden, mode);
    if (!created) co_return std::unexpected(print_and_exit(console, "Could not create session: " + created.error().display()));
    session_id = created->id;
  } else if (!setup.resume) {
    // A caller's mistake rather than a user's: a new, non-hidden session must arrive with an id
    // already assigned.
    if (!setup.session_id) co_return std::unexpected(CliError("internal error: session building needs a session id"));
    session_id = *setup.session_id;
  } else if (setup.session_id) {
    // The lookup only confirms that the session can be read. Its record is not kept, and step 7
    // reads it again.
    auto found = co_await session::get_session(store, *setup.session_id, false);
    if (!found) {
      co_return std::unexpected(print_and_exit(console, "Cannot resume session " +
                                                            console.out_paint(*setup.session_id, output::kCyan) +
                                                            " - no such session exists"));
    }
    session_id = *setup.session_id;
  } else {
    // Restricting the search to User sessions keeps the Hidden ones created above from being
    // picked as the latest session.
    std::vector<session::SessionType> user_sessions(1, session::SessionType::User);
    auto newest = co_await session::newest_session_id(store, std::move(user_sessions));
    // The outer test covers a failed query and the inner one a store without a matching session;
    // both end with the same message.
    if (!newest || !*newest)
      co_return std::unexpected(print_and_exit(console, "Cannot resume - no previous sessions found"));
    session_id = std::move(**newest);
  }

  // 6. The container the session's extensions run in.
  if (setup.container) {
    // This only describes the change; apply_session_update in the next statement carries it out
    // and reports whether it worked.
    auto update = session::session_update_container_id(session::new_session_update(services->store, session_id),
                                                       setup.container);
    auto applied = co_await session::apply_session_update(std::move(update));
    if (!applied)
      co_return std::unexpected(print_and_exit(console, "Failed to set session container: " + applied.error().display()));
  }

  // 7. The working directory of a resumed session.
  if (setup.resume) {
    // Has to come before the extensions start in step 12, so that they start after the process
    // directory is settled.
    auto checked = co_await check_working_directory(setup, store, session_id, env);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }

  // 8. The session's extensions.
  CollectionInput collection;
  // The options are copied rather than moved, because later steps still read some of them, such as
  // the recipe in step 10.
  collection.resume = setup.resume;
  collection.no_profile = setup.no_profile;
  collection.recipe = setup.recipe;
  collection.extensions = setup.extensions;
  collection.streamable_http_extensions = setup.streamable_http_extensions;
  collection.builtins = setup.builtins;
  collection.session_id = session_id;
  // Only the failure is examined here. Step 12 loads the extensions by session id, so collecting
  // them must be finished before that.
  auto collected = co_await collect_cli_extensions(std::move(collection), store, config, console);
  if (!collected) co_return std::unexpected(print_and_exit(console, collected.error().message));

  // 9. The provider, with the configured one standing in for a resumed session's provider that
  // lacks its settings.
  auto provider = co_await set_session_provider(*services, session_id, resolved.provider, resolved.model_config);
  if (!provider) {
    const std::string error_text = provider.error().message;
    // All three conditions are needed for the fallback. A resumed session whose stored provider
    // fails with "X is not set" may use the configured one, but a provider named on the command
    // line is never replaced, and other errors are returned unprinted.
    if (!(setup.resume && !setup.provider && is_missing_config_error(error_text)))
      co_return std::unexpected(CliError(error_text));
    auto fallback = zelvo::config::get_active_provider(config);
    // An empty configured name counts as no provider at all.
    if (!fallback || fallback->empty())
      co_return std::unexpected(print_and_exit(console, "No provider configured. Run 'zelvo configure' first."));
    auto fallback_model = agents::require_zelvo_model(config);
    if (!fallback_model)
      co_return std::unexpected(print_and_exit(console, "No model configured. Run 'zelvo configure' first."));
    output::print_warning_line(console, "Warning: Could not create the session's original provider '" +
                                            resolved.provider + "' (" + error_text +
                                            "). Falling back to the default provider '" + *fallback + "'.");
    auto settings = fresh_model_config(*fallback, *fallback_model, config);
    if (!settings)
      co_return std::unexpected(print_and_exit(console, "Failed to create model configuration: " + settings.error()));
    // fresh_model_config is not told whether the session is interactive, so the short cache
    // lifetime is applied here.
    if (!setup.interactive) *settings = pt::with_short_cache_ttl(std::move(*settings));
    // The later steps read these fields, so overwriting them makes the log line, the stored
    // settings and the banner name the fallback. The stored_provider and stored_model values stay
    // untouched for the comparison below.
    resolved.provider = *fallback;
    resolved.model = *fallback_model;
    resolved.model_config = std::move(*settings);
    provider = co_await set_session_provider(*services, session_id, resolved.provider, resolved.model_config);
    if (!provider) co_return std::unexpected(CliError(provider.error().message));
  }
  zelvo_common::log_target("zelvo_cli::session::builder")->info("🤖 Using model: {}", resolved.model);

  // A provider that keeps its own conversation cannot be switched under a resumed session.
  if (setup.resume && (*provider)->manages_own_context()) {
    // A known stored value is compared with the final choice, including a fallback: stored "a" and
    // resolved "b" is a change. With nothing stored there is nothing to compare, so naming a
    // provider on the command line counts as a change in itself.
    const bool provider_changed = resolved.stored_provider ? *resolved.stored_provider != resolved.provider
                                                           : setup.provider.has_value();
    const bool model_changed = resolved.stored_model ? *resolved.stored_model != resolved.model : setup.model.has_value();
    // Either change alone is enough to refuse. The check stands before step 10, so a refused
    // resume does not reach the calls that persist provider settings, mode and recipe.
    if (provider_changed || model_changed) {
      co_return std::unexpected(print_and_exit(
          console, "Cannot resume with provider or model changes because provider '" + resolved.provider +
                       "' manages its own conversation context. Start a new session to use this provider or model."));
    }
  }

  // 10. Provider settings, approval mode and recipe on the session.
  auto persisted = co_await agents::persist_provider_config(*services->provider_manager, session_id, resolved.provider,
                                                            resolved.model_config);
  if (!persisted)
    co_return std::unexpected(print_and_exit(console, "Failed to initialize agent: " + persisted.error().message));
  // Applies to resumed sessions as well, so the mode configured now is the one stored for them.
  auto mode_stored =
      co_await agents::persist_zelvo_mode(*services->provider_manager, session_id, configured_zelvo_mode(config));
  if (!mode_stored)
    co_return std::unexpected(print_and_exit(console, "Failed to set session mode: " + mode_stored.error().message));
  if (setup.recipe) {
    auto update = session::session_update_recipe(session::new_session_update(services->store, session_id), setup.recipe);
    auto applied = co_await session::apply_session_update(std::move(update));
    // Unlike the two writes above, a recipe that can't be stored is only logged and the session
    // still opens.
    if (!applied)
      zelvo_common::log_target("zelvo_cli::session::builder")
          ->warn("Failed to store recipe on session: {}", applied.error().display());
  }

  // 11. Configuration warnings.
  // The configuration files are read again: that waits on the disk.
  auto find_warnings = [&config] { return unsupported_extension_warnings(config); };
  // The closure refers to the configuration by reference, which holds because this coroutine waits
  // here until the work is done.
  const auto warnings = co_await zelvo_common::run_blocking(std::move(find_warnings));
  for (const auto& warning : warnings) output::print_warning_line(console, "Warning: " + warning);

  // 12. The extensions start in the background.
  auto executor = services->executor ? *services->executor : co_await boost::asio::this_coro::executor;
  // By now the session's directory, provider and extension set are settled. The build doesn't wait
  // for loading to finish; the task is handed to the session in step 15.
  auto warm_up = start_warm_up(services, session_id, executor);

  // 13. Terminal settings.
  const auto edit_mode = configured_edit_mode(config, console);
  // The command's flag can only switch debugging on: with it set, ZELVO_DEBUG is not read, so a
  // false value there can't turn it off. A missing or unreadable setting counts as false.
  const bool debug =
      setup.debug || config.get_param_as("ZELVO_DEBUG", zelvo_common::read_bool).value_or(false);

  // 14. Prompt additions.
  if (setup.additional_system_prompt) {
    // Stored under the fixed key "additional", separately from the prompt override that a prompt
    // file supplies below.
    auto stored =
        co_await session::store_set_system_prompt_extra(store, session_id, "additional", *setup.additional_system_prompt);
    if (!stored)
      co_return std::unexpected(print_and_exit(console, "Failed to configure session prompts: " + stored.error().display()));
  }
  if (auto prompt_file = config.get_param<std::string>("ZELVO_SYSTEM_PROMPT_FILE_PATH")) {
    // The closure owns its path, leaving prompt_file intact for the error message. An unreadable
    // file ends the build rather than letting the session run with a different prompt than
    // configured.
    auto read = [path = std::filesystem::path(*prompt_file)] { return zelvo_common::read_utf8_file(path); };
    auto text = co_await zelvo_common::run_blocking(std::move(read));
    if (!text) {
      co_return std::unexpected(print_and_exit(
          console, "Failed to read system prompt file '" + *prompt_file + "': " + text.error().message));
    }
    auto update = session::session_update_system_prompt_override(session::new_session_update(services->store, session_id),
                                                                 std::move(*text));
    auto applied = co_await session::apply_session_update(std::move(update));
    if (!applied)
      co_return std::unexpected(print_and_exit(console, "Failed to configure session prompts: " + applied.error().display()));
  }

  // 15. The terminal session.
  auto full = co_await session::get_session(store, session_id, true);
  // Read last, after the updates above, and with true where earlier lookups passed false, because
  // the messages are needed now.
  if (!full) co_return std::unexpected(CliError("internal error: the session just built cannot be read: " +
                                                full.error().display()));
  CliSession built;
  built.agent = services;
  built.session_id = session_id;
  // A session without a stored conversation starts with an empty message list.
  built.messages = full->conversation ? *full->conversation : std::vector<pt::Message>{};
  built.debug = debug;
  built.schedule_id = setup.scheduled_job_id;
  built.max_turns = setup.max_turns;
  built.edit_mode = edit_mode;
  built.output_format = setup.output_format;
  built.interactive = setup.interactive;
  built.show_stats = setup.stats;
  // Moved in before start_completion_follow_up receives the session, since filling the completion
  // data depends on the extensions having started.
  built.extension_loading = std::move(warm_up);
  start_completion_follow_up(built, executor, setup.refresh_completions);

  // 16. The banner.
  if (!setup.quiet) {
    // Runs after the last step that can fail, so a banner is shown only for a session that was
    // built. It names the provider and model after any fallback.
    output::print_session_banner(console, setup.resume, resolved.provider, resolved.model,
                                 std::optional<std::string_view>(session_id), env.window_title);
  }
  co_return built;
}

boost::asio::awaitable<std::expected<CliSession, CliError>> build_cli_session(SessionBuilderConfig setup,
                                                                             const BuilderEnvironment& env) {
  auto built = co_await build_session(std::move(setup), env);
  // A success passes through, and so does a failure with an exit status, whose line is already on
  // screen. The rest have only a message and are printed below.
  if (built || built.error().exit_status) co_return built;
  output::render_cli_error(env.console,
                           "Error " + built.error().message +
                               ".\nPlease check your system keychain and run 'zelvo configure' again.\nIf your "
                               "system is unable to use the keyring, please try setting secret key(s) via "
                               "environment variables.\nFor more info, see: " +
                               keychain_troubleshooting_url(env.config));
  // The message has now been shown, so the error is replaced by the form that means "printed, exit
  // with status 1".
  co_return std::unexpected(process_exit(1));
}

}  // namespace zelvo_cli
