/*
 * Prints a plain-text report of version and paths, then optionally the merged settings and the
 * result of one live provider call. The paths are resolved before anything is printed, and their
 * labels set the column width that the later sections reuse. The provider check is split in two: a
 * coroutine gathers everything into a CheckOutcome without printing, and a separate function turns
 * that outcome into rows and hints. The command's own result is decided from the outcome's kind
 * after the rows are out.
 */
#include "zelvo-cli/commands/info_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "zelvo-cli/tree/command_tree.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-provider-types/provider_error.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/config_error.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/providers/init.hpp"

namespace zelvo_cli {

namespace fs = std::filesystem;
namespace pt = zelvo_provider_types;
using zelvo::config::Config;
using zelvo_common::YamlEntry;
using zelvo_common::YamlNode;

namespace {

constexpr output::Style kHeading{output::Color::Cyan, true, false};
constexpr output::Style kFailed{output::Color::Red, true, false};
constexpr std::string_view kConfigureCommand = "zelvo configure";

// `text` followed by spaces up to `width` characters; longer text is left whole.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  // Characters are counted, not bytes, so that columns line up for text outside ASCII. In UTF-8
  // "é" is two bytes but one character, so a width of 3 adds two spaces.
  const std::size_t chars = zelvo_common::char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void print_heading(const output::Console& console, std::string_view text) {
  console.out << console.out_paint(text, kHeading) << '\n';
}

struct InfoRow {
  // A view, not a copy: the labels must be string literals or other text that outlives the rows.
  std::string_view label;
  // Kept apart from location because the two can differ: this one is made valid UTF-8 for counting
  // and printing, while the file system is asked with the untouched path.
  std::string path;  // display text
  fs::path location;
};

// Works out where things belong without looking at the disk; whether they exist is left to
// path_status. One directory that cannot be resolved fails the whole list, so the caller gets four
// rows or an error.
std::expected<std::vector<InfoRow>, CliError> info_rows() {
  auto config_dir = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Config);
  if (!config_dir) return std::unexpected(CliError(std::move(config_dir.error())));
  auto data_dir = zelvo::config::data_dir();
  if (!data_dir) return std::unexpected(CliError(std::move(data_dir.error())));
  auto logs_dir = zelvo::config::logs_dir();
  if (!logs_dir) return std::unexpected(CliError(std::move(logs_dir.error())));

  // The order here is the order of the printed rows. The longest label also sets the label column
  // of the whole report, so a longer one shifts the later sections too.
  const std::array<std::pair<std::string_view, fs::path>, 4> locations{{
      {"Config dir:", *config_dir},
      {"Config yaml:", *config_dir / "config.yaml"},
      {"Sessions DB (sqlite):", *data_dir / "sessions" / "sessions.db"},
      {"Logs dir:", *logs_dir},
  }};
  std::vector<InfoRow> rows;
  rows.reserve(locations.size());
  for (const auto& [label, location] : locations) {
    rows.push_back(InfoRow{label, zelvo_common::to_valid_utf8(location.string()), location});
  }
  return rows;
}

// --- configuration values ------------------------------------------------------------------------

// The text a key sorts by: a text key as it is, any other key as it would be written.
std::string sort_text(const YamlNode& key) {
  if (key.is_string()) return key.as_string();
  // Numbers compare as text this way, so a key 10 sorts before a key 9. A key that cannot be
  // written gets an empty sort text and comes first.
  auto written = zelvo_common::write_yaml(key);
  return written ? std::string(zelvo_common::trim_whitespace(*written)) : std::string();
}

// Replaces the value of the first entry with this text key, or appends a new entry. Reusing the
// entry keeps a setting from showing twice, once as stored and once as in effect. The new value is
// a string node whatever the old one was.
void set_entry(std::vector<YamlEntry>& entries, std::string_view key, std::string value) {
  for (auto& entry : entries) {
    if (entry.key.is_string() && entry.key.as_string() == key) {
      entry.value = YamlNode::string(std::move(value));
      return;
    }
  }
  entries.push_back(YamlEntry{YamlNode::string(std::string(key)), YamlNode::string(std::move(value))});
}

// Every merged setting, with the provider and model in effect (the environment first) under
// their own keys, sorted by key.
std::vector<YamlEntry> all_config_values(const Config& config) {
  const YamlNode merged = config.load_merged_config_values();
  std::vector<YamlEntry> entries;
  // Anything but a mapping at the top counts as no settings, and the provider and model below can
  // still add entries.
  if (const YamlNode& plain = merged.untagged(); plain.is_mapping()) entries = plain.as_mapping();
  // These two come after the copy of the merged settings, so the value in effect replaces the
  // stored one under the same key.
  if (auto provider = zelvo::config::get_active_provider(config)) set_entry(entries, "ZELVO_PROVIDER", *provider);
  if (auto model = zelvo::agents::config_zelvo_model(config)) set_entry(entries, "ZELVO_MODEL", *model);
  // A stable sort keeps the merged order among keys whose sort texts are equal, such as a text key
  // "1" and a number 1.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const YamlEntry& a, const YamlEntry& b) { return sort_text(a.key) < sort_text(b.key); });
  return entries;
}

void print_configuration(const output::Console& console, const Config& config) {
  console.out << '\n';
  print_heading(console, "Pelloran Configuration:");
  auto entries = all_config_values(config);
  // Reached when nothing is stored and neither a provider nor a model is in effect, since either
  // of those would have added an entry.
  if (entries.empty()) {
    console.out << "  No configuration values set\n";
    console.out << "  Run '" << console.out_paint(kConfigureCommand, output::kCyan) << "' to configure zelvo\n";
    return;
  }
  auto text = zelvo_common::write_yaml(YamlNode::mapping(std::move(entries)));
  // Settings that cannot be written as YAML do not fail the command: the heading stands alone and
  // the report goes on.
  if (!text) return;
  std::string_view rest = *text;
  // The text is cut into lines so that each gets the same two-space indent, which keeps the YAML
  // nesting readable. For "a: 1\nb: 2\n" the loop prints two lines; the last break leaves rest
  // empty, so no blank third line follows.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a further line break, find gives npos: the line is then all that was left, and rest
    // must be emptied to end the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    console.out << "  " << line << '\n';
  }
}

// --- provider check ------------------------------------------------------------------------------

struct CheckOutcome {
  // The kind tells which fields hold something. NotConfigured, InvalidModel and CreationFailed
  // fill text, CallFailed fills call_error, and Success fills provider, model and seconds. Readers
  // must look at the kind first.
  enum class Kind { Success, NotConfigured, InvalidModel, CreationFailed, CallFailed };
  Kind kind = Kind::Success;
  std::string label;  // NotConfigured: "Provider:" or "Model:"
  std::string text;   // the failure's text
  // Set for CreationFailed alone; it chooses between the hint about the API key and the one about
  // the provider name.
  bool missing_key = false;
  std::optional<pt::ProviderError> call_error;
  std::string provider;
  std::string model;
  double seconds = 0;
};

CheckOutcome failure(CheckOutcome::Kind kind, std::string text) {
  CheckOutcome outcome;
  outcome.kind = kind;
  outcome.text = std::move(text);
  return outcome;
}

CheckOutcome not_configured(std::string label, std::string text) {
  CheckOutcome outcome = failure(CheckOutcome::Kind::NotConfigured, std::move(text));
  outcome.label = std::move(label);
  return outcome;
}

// Goes from cheap to costly: provider name, model name, model settings, provider creation, then
// one real completion call. The first failure is returned as an outcome rather than an error, so
// the caller can still print rows for it. The configuration is held by reference and must outlive
// the await.
boost::asio::awaitable<CheckOutcome> run_provider_check(const Config& config) {
  auto provider_name = zelvo::config::get_active_provider(config);
  if (!provider_name) {
    co_return not_configured("Provider:", zelvo::config::ConfigError::not_found("ZELVO_PROVIDER").message());
  }
  auto model_name = zelvo::agents::require_zelvo_model(config);
  if (!model_name) co_return not_configured("Model:", std::move(model_name.error()));

  auto settings = pt::new_model_config_with_temperature(*provider_name, *model_name, config);
  if (!settings) co_return failure(CheckOutcome::Kind::InvalidModel, std::move(settings.error()));

  // The provider reads its own settings through the process-wide store, as every session does.
  auto creation = zelvo::providers::create_provider_for_setup(*provider_name, {});
  auto created = co_await std::move(creation);
  if (!created) {
    CheckOutcome outcome = failure(CheckOutcome::Kind::CreationFailed, std::move(created.error()));
    // The cause is judged from the wording of the error, and the match is case-sensitive. Changing
    // the texts of provider creation errors can therefore change which hint the user sees.
    outcome.missing_key =
        outcome.text.find("not found") != std::string::npos || outcome.text.find("API_KEY") != std::string::npos;
    co_return outcome;
  }
  const std::shared_ptr<pt::Provider> provider = std::move(*created);

  const std::vector<pt::Message> messages{pt::with_text(pt::new_user_message(), "Say 'ok'")};
  // Started after the provider exists, so the time shown covers the call and not the setup. The
  // steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto call = provider->complete(*settings, "", messages, {});
  // The call is moved into the scope and must be awaited through it; awaiting it directly would
  // run it without the "check" context.
  auto scoped = zelvo_common::session_context_scope(std::optional<std::string>("check"), std::move(call));
  auto reply = co_await std::move(scoped);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (!reply) {
    CheckOutcome outcome;
    outcome.kind = CheckOutcome::Kind::CallFailed;
    outcome.call_error = std::move(reply.error());
    co_return outcome;
  }
  CheckOutcome outcome;
  // The names are moved out here and not earlier, because the settings, the provider creation and
  // the call all come before this point.
  outcome.provider = std::move(*provider_name);
  outcome.model = std::move(*model_name);
  outcome.seconds = elapsed.count();
  co_return outcome;
}

// Turns an outcome into rows, using the caller's width so that they line up with the version row.
// Failures blamed on credentials are labelled "Auth:", so the user can tell them from provider and
// model trouble.
void print_check_outcome(const output::Console& console, const CheckOutcome& outcome, std::size_t width) {
  const auto& paint = console.out_paint;
  // Puts the painted command between two plain pieces, so quotes passed in stay outside the
  // colour.
  const auto hint = [&](std::string_view before, std::string_view after) {
    print_aligned_line(console, "Hint:",
                       std::string(before) + paint(kConfigureCommand, output::kCyan) + std::string(after), width);
  };
  const std::string failed = paint("FAILED", kFailed);
  using Kind = CheckOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Success: {
      char seconds[64];
      // One decimal, rounded: 1.26 seconds reads "1.3", and a call of 0.04 seconds reads "0.0".
      std::snprintf(seconds, sizeof seconds, "%.1f", outcome.seconds);
      print_aligned_line(console, "Provider:", outcome.provider, width);
      print_aligned_line(console, "Model:", outcome.model, width);
      print_aligned_line(console, "Auth:", paint("ok", output::kGreen), width);
      print_aligned_line(console, "Connection:",
                         paint("ok", output::kGreen) + " (verified in " + seconds + "s)", width);
      return;
    }
    case Kind::NotConfigured:
      print_aligned_line(console, outcome.label, paint("not configured:", output::kRed) + " " + outcome.text, width);
      hint("Run '", "'");
      return;
    case Kind::InvalidModel:
      print_aligned_line(console, "Model:", paint("invalid:", output::kRed) + " " + outcome.text, width);
      return;
    case Kind::CreationFailed:
      if (outcome.missing_key) {
        print_aligned_line(console, "Auth:", failed + " " + outcome.text, width);
        hint("Set the API key in your environment or run '", "'");
      } else {
        print_aligned_line(console, "Provider:", failed + " " + outcome.text, width);
        hint("Check the provider name and config, or run '", "'");
      }
      return;
    case Kind::CallFailed:
      // Dereferenced without a check: run_provider_check sets call_error whenever it gives this
      // kind, and any new source of CallFailed must do the same.
      if (outcome.call_error->kind() == pt::ProviderErrorKind::Authentication) {
        print_aligned_line(console, "Auth:", failed + " " + outcome.call_error->to_string(), width);
        hint("Check your API key or run '", "'");
      } else {
        print_aligned_line(console, "Check:", failed + " " + outcome.call_error->to_string(), width);
      }
      return;
  }
}

}  // namespace

void print_aligned_line(const output::Console& console, std::string_view label, std::string_view value,
                        std::size_t width) {
  console.out << "  " << padded(label, width) << ' ' << value << '\n';
}

std::string shorten_description(std::string_view text) {
  std::string joined;
  for (std::string_view piece : zelvo_common::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Text of exactly 50 characters stays whole. With 51, the first 47 are kept and three dots
  // added, so the result is again 50 characters long.
  if (zelvo_common::char_count(joined) <= 50) return joined;
  // The prefix size is in bytes for 47 whole characters, so the resize cannot cut through a
  // multi-byte character.
  joined.resize(zelvo_common::char_prefix_size(joined, 47));
  joined += "...";
  return joined;
}

std::string path_status(const fs::path& path, const output::Painter& paint) {
  std::error_code ec;
  // The error_code form keeps a path that cannot be read from throwing out of the report. Links
  // are followed, so a link whose target is gone counts as missing.
  if (fs::exists(fs::status(path, ec))) return {};

  std::optional<fs::path> existing;
  // Climbs until something exists. For /a/b/c/d where just /a exists, it tries /a/b/c, then /a/b,
  // then stops at /a. A bare relative name has an empty parent, so the loop does not run and the
  // path is reported without a writable parent.
  for (fs::path ancestor = path.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
    std::error_code ancestor_ec;
    if (fs::exists(fs::status(ancestor, ancestor_ec))) {
      existing = ancestor;
      break;
    }
    if (ancestor == ancestor.parent_path()) break;  // the root, which has no parent of its own
  }
  if (!existing) return paint("missing (no writable parent)", output::kRed);

  // Asked again because the permissions are needed now, and the ancestor may have vanished since
  // the loop found it.
  const auto status = fs::status(*existing, ec);
  if (ec || !fs::exists(status)) return paint("missing (cannot check)", output::kRed);
  // Read-only as the file's attributes say: no write permission for anyone.
  constexpr auto kWriteBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  // A directory with mode 0555 shares no bit with 0222 and is read-only here; mode 0755 keeps the
  // owner's write bit and passes.
  if ((status.permissions() & kWriteBits) == fs::perms::none) {
    return paint("missing (read-only parent)", output::kRed);
  }
  return paint("missing (can create)", output::kDim);
}

boost::asio::awaitable<CliResult> info_command(commands::Info info, const Config& config,
                                               const output::Console& console) {
  // Resolved before the first line is printed, so a failure leaves no half-written report.
  auto rows = info_rows();
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  // Both columns are measured over all rows before one is printed.
  std::size_t label_width = 0;
  std::size_t path_width = 0;
  for (const auto& row : *rows) {
    label_width = std::max(label_width, zelvo_common::char_count(row.label));
    path_width = std::max(path_width, zelvo_common::char_count(row.path));
  }
  // Four characters of gap after the longest entry. The longest label, "Sessions DB (sqlite):",
  // has 21 characters, which makes the label column 25 wide.
  label_width += 4;
  path_width += 4;

  print_heading(console, "Pelloran Version:");
  print_aligned_line(console, "Version:", kCliVersion, label_width);
  console.out << '\n';

  print_heading(console, "Paths:");
  for (const auto& row : *rows) {
    // Written without print_aligned_line, because these rows have three columns and no indent. The
    // status is empty for a path that exists.
    console.out << padded(row.label, label_width) << padded(row.path, path_width)
                << path_status(row.location, console.out_paint) << '\n';
  }

  if (info.verbose) print_configuration(console, config);

  if (info.check) {
    console.out << '\n';
    print_heading(console, "Provider Check:");
    // The check waits on a provider, so the heading is flushed first to show that something is
    // going on.
    console.out.flush();
    auto check = run_provider_check(config);
    const CheckOutcome outcome = co_await std::move(check);
    print_check_outcome(console, outcome, label_width);
    // The rows are flushed before the failure is returned, so the explanation is out before the
    // caller handles the error.
    console.out.flush();
    if (outcome.kind != CheckOutcome::Kind::Success) co_return std::unexpected(CliError("provider check failed"));
  }
  console.out.flush();
  co_return CliResult{};
}

}  // namespace zelvo_cli
