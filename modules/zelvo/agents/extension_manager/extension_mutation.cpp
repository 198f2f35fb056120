/*
 * Converts the record of an enabled or disabled extension to and from JSON and attaches it to a
 * tool result. One description of the fields serves both reading and writing, so the two
 * directions share the same key names.
 */
#include "zelvo/agents/extension_manager/extension_mutation.hpp"

#include <utility>

#include "zelvo-common/record_table.hpp"

namespace zelvo::agents {

constexpr auto describe(zelvo_common::Described<ExtensionMutation::Action>) {
  // The names stand in the order of the enumerators, so a new action needs its name at the
  // matching position.
  return zelvo_common::table::enumeration<ExtensionMutation::Action>(ExtensionMutation::kActionNames);
}

// Both fields are declared required, including the name, although the struct gives the action a
// default.
constexpr auto describe(zelvo_common::Described<ExtensionMutation>) {
  using namespace zelvo_common::table;
  return record<ExtensionMutation>("struct ExtensionMutation", required("action", &ExtensionMutation::action),
                                   required("name", &ExtensionMutation::name));
}

void write_json(zelvo_common::JsonWriter& w, const ExtensionMutation& mutation) {
  zelvo_common::write_described(w, mutation);
}

zelvo_common::ReadResult<ExtensionMutation> read_extension_mutation(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ExtensionMutation>(node);
}

zelvo_provider_types::mcp::CallToolResult with_extension_mutation(const ExtensionMutation& mutation,
                                                                  zelvo_provider_types::mcp::CallToolResult result) {
  // A metadata value that is not a map has no entries to keep.
  if (!result.meta || !result.meta->is_object()) result.meta = nlohmann::ordered_json::object();
  (*result.meta)[std::string(kExtensionMutationMetaKey)] = zelvo_common::to_json_value(mutation);
  return result;
}

}  // namespace zelvo::agents
