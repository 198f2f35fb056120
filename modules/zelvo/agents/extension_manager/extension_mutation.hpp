#pragma once

// What a tool call changed in its session's extension set, carried to the front end and to the
// extension manager in the tool result's metadata under "zelvo_extension_mutation".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kExtensionMutationMetaKey = "zelvo_extension_mutation";

struct ExtensionMutation {
  enum class Action : std::uint8_t { Enable, Disable };
  static constexpr std::array<std::string_view, 2> kActionNames = {"enable", "disable"};

  Action action = Action::Enable;
  // The extension's name as the tool call gave it.
  std::string name;
  bool operator==(const ExtensionMutation&) const = default;
};

// {"action":"enable"|"disable","name":...}
void write_json(zelvo_common::JsonWriter& w, const ExtensionMutation& mutation);
zelvo_common::ReadResult<ExtensionMutation> read_extension_mutation(const zelvo_common::JsonNode& node);

// The result with its metadata entry "zelvo_extension_mutation" set to the mutation, replacing an
// earlier one; the other entries stay. A result without metadata gets a new map.
zelvo_provider_types::mcp::CallToolResult with_extension_mutation(const ExtensionMutation& mutation,
                                                                  zelvo_provider_types::mcp::CallToolResult result);

}  // namespace zelvo::agents
