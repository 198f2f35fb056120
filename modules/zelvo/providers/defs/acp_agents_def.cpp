/*
 * Describes five provider kinds that hand the work to an outside agent program. Each public
 * function fills one AcpKind with fixed data and passes it to acp_metadata, which builds the
 * metadata first, then the agent setup, and joins the two. What the kinds have in common, such as
 * the "current" model and the acp flag, is set in that one helper, so a change there reaches all
 * five. Nothing here looks for the programs or runs them.
 */
#include "zelvo/providers/defs/acp_agents_def.hpp"

#include <string>
#include <vector>

namespace zelvo::providers {

namespace {

using zelvo_providers::ProviderMetadata;
using zelvo_providers::ProviderSetupCapabilities;

// Filled by position in the functions below, so the order of the fields is part of the contract:
// several neighbours share the type const char*, and swapping two of them would still compile. The
// pointers refer to string literals, which live as long as the program.
struct AcpKind {
  const char* id;
  const char* display_name;
  const char* description;
  const char* model_doc_link;
  std::vector<std::string> steps;
  const char* binary_name;
  std::vector<std::string> aliases;
  const char* docs_url;
  ProviderSetupCapabilities capabilities;
  // Last and with a default, so that a kind leaves it out unless it needs true.
  bool show_only_when_installed = false;
};

// No models and no keys: the outside agent chooses; `current` keeps its own selection.
ProviderMetadata acp_metadata(AcpKind kind) {
  // The empty lists are the known models and the configuration keys, so "current" is the default
  // model without being listed.
  auto m = zelvo_providers::provider_metadata_from_model_names(kind.id, kind.display_name, kind.description, "current",
                                                               {}, kind.model_doc_link, {});
  // The with_ helpers take the value by move and return the result, which therefore has to be
  // assigned back. `kind` is this function's own copy, so its lists can be moved out.
  m = zelvo_providers::with_setup_steps(std::move(m), std::move(kind.steps));
  auto setup = zelvo_providers::agent_setup(kind.binary_name, std::move(kind.aliases));
  setup.acp = true;
  setup = zelvo_providers::with_docs_url(std::move(setup), kind.docs_url);
  setup.setup_capabilities = kind.capabilities;
  setup.show_only_when_installed = kind.show_only_when_installed;
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

// For kinds whose setup offers all three steps; a kind that lacks one spells out its own set
// instead.
constexpr ProviderSetupCapabilities kAll{.install = true, .auth = true, .auth_status = true};

}  // namespace

// The id and the binary name differ here: the entry is "claude-acp", the program
// "claude-agent-acp", and the id is repeated among the aliases.
ProviderMetadata claude_acp_metadata() {
  return acp_metadata({"claude-acp", "Claude Code ACP",
                       "Use zelvo with your Claude Code subscription via the claude-agent-acp adapter.",
                       "https://github.com/agentclientprotocol/claude-agent-acp",
                       {"Install the ACP adapter: `npm install -g @agentclientprotocol/claude-agent-acp`",
                        "Ensure your Claude CLI is authenticated (run `claude` to verify)"},
                       "claude-agent-acp",
                       {"claude-acp", "claude_code", "claude"},
                       "https://docs.anthropic.com/en/docs/claude-code/overview",
                       kAll});
}

// The binary is the CLI itself, "copilot", with no separate adapter to install. Sign-in is offered
// but auth_status is false, so this kind does not use kAll.
ProviderMetadata copilot_acp_metadata() {
  return acp_metadata({"copilot-acp", "GitHub Copilot CLI (ACP)",
                       "Use zelvo with your GitHub Copilot subscription via the Copilot CLI.",
                       "https://github.com/github/copilot-cli",
                       {"Install the Copilot CLI: `npm install -g @github/copilot`",
                        "Run `copilot login` to authenticate with your GitHub account"},
                       "copilot",
                       {"copilot-acp", "github_copilot", "github_copilot_cli"},
                       "https://docs.github.com/en/copilot/how-tos/set-up/install-copilot-cli",
                       {.install = true, .auth = true, .auth_status = false}});
}

// The empty braces leave the capabilities at their defaults, and the final true sets
// show_only_when_installed, which the other four kinds leave false.
ProviderMetadata pi_acp_metadata() {
  return acp_metadata({"pi-acp", "Pi", "Use zelvo with Pi via the pi-acp adapter.",
                       "https://github.com/svkozak/pi-acp",
                       {"Install the Pi CLI and the pi-acp adapter",
                        "Ensure your Pi CLI is authenticated (run `pi` to verify)"},
                       "pi-acp",
                       {"pi-acp", "pi"},
                       "https://github.com/badlogic/pi-mono",
                       {},
                       true});
}

// The steps are ordered: the CLI, then the adapter, then the sign-in check.
ProviderMetadata amp_acp_metadata() {
  return acp_metadata({"amp-acp", "Amp", "Use zelvo with your Amp subscription via the amp-acp adapter.",
                       "https://ampcode.com",
                       {"Install the Amp CLI: `curl -fsSL https://ampcode.com/install.sh | bash`",
                        "Install the ACP adapter: `npm install -g amp-acp`",
                        "Ensure your Amp CLI is authenticated (run `amp` to verify)"},
                       "amp-acp",
                       {"amp-acp", "amp"},
                       "https://ampcode.com",
                       kAll});
}

ProviderMetadata codex_acp_metadata() {
  // Adjacent literals without a comma join into one string, so these six literals make four steps.
  // A comma after "uninstall -g " would split that command into two steps.
  return acp_metadata(
      {"codex-acp", "Codex ACP",
       "Use zelvo with ChatGPT Plus/Pro or OpenAI API credits via the codex-acp adapter.",
       "https://github.com/agentclientprotocol/codex-acp",
       {"Verify `codex-acp --version` shows `@agentclientprotocol/codex-acp`",
        "If `--version` is rejected, remove `@agentclientprotocol/codex-acp`: `npm uninstall -g "
        "@agentclientprotocol/codex-acp`",
        "If `codex-acp` is missing or was removed, install `@agentclientprotocol/codex-acp`: `npm install -g "
        "@agentclientprotocol/codex-acp`",
        "Authenticate with OpenAI: run `codex` and follow the prompts"},
       "codex-acp",
       {"codex-acp", "codex_cli", "codex"},
       "https://github.com/openai/codex",
       kAll});
}

}  // namespace zelvo::providers
