#pragma once

// The identifier of this installation, kept in the file `instance_id` of the state directory.

#include <filesystem>
#include <string>

namespace zelvo::config {

// The identifier, worked out on the first call of the process and the same afterwards.
const std::string& instance_id();

// What instance_id does once: the file's text, trimmed, when there is any; otherwise a new UUID
// that is written to the file (its directory created). A failure to store it is ignored.
std::string load_instance_id(const std::filesystem::path& file);

}  // namespace zelvo::config
