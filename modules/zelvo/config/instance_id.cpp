/*
 * Gives the process one identifier that outlives it: the first call takes it from a file in the
 * state directory or makes and stores a new one, and a static holds it from then on.
 */
#include "zelvo/config/instance_id.hpp"

#include "platform/files.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/config/app_dirs.hpp"

namespace zelvo::config {

std::string load_instance_id(const std::filesystem::path& file) {
  if (auto text = zelvo_common::read_utf8_file(file)) {
    auto id = zelvo_common::trim_whitespace(*text);
    // A file with nothing but whitespace counts as absent, so the code below replaces it with a
    // new UUID.
    if (!id.empty()) return std::string(id);
  }
  auto id = zelvo_common::new_uuid_v4();
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  (void)platform::write_file_atomically(file, id);
  return id;
}

const std::string& instance_id() {
  static const std::string id = [] {
    // Without a state directory the identifier still serves this process.
    auto state = resolve_app_dir(AppDirKind::State);
    return state ? load_instance_id(*state / "instance_id") : zelvo_common::new_uuid_v4();
  }();
  return id;
}

}  // namespace zelvo::config
