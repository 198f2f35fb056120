/*
 * Checks that a stored identifier is returned trimmed, that a new one is made and stored when the
 * file yields none, and that a failure to store still gives an answer. The process-wide accessor
 * is tested last, on a state directory chosen through the environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/environment.hpp"
#include "zelvo/config/instance_id.hpp"
#include "testing/temp_dir.hpp"

using namespace zelvo::config;
using zelvo_testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The size is tested first, so that `id[14]`, the version digit, is in range. Upper-case hex
// digits are refused.
bool looks_like_uuid_v4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

TEST(InstanceId, StoredIdentifierIsTrimmed) {
  TempDir dir;
  auto file = dir.write("instance_id", "  3f1c-installation \n");
  EXPECT_EQ(load_instance_id(file), "3f1c-installation");
  // Trimming affects the returned value only; the file is not rewritten.
  EXPECT_EQ(zelvo_testing::read_file(file), "  3f1c-installation \n");
}

TEST(InstanceId, MissingEmptyOrUnreadableFileGetsANewIdentifier) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"empty", ""}, Case{"blank", " \n\t"},
                        Case{"not text", std::string("\xff\xfe", 2)}}) {
    TempDir dir;
    // In the "missing" case `state` does not exist either, so the directory has to be created too.
    const auto file = dir.path() / "state" / "instance_id";
    if (c.content) dir.write("state/instance_id", *c.content);
    const auto id = load_instance_id(file);
    EXPECT_TRUE(looks_like_uuid_v4(id)) << c.name << ": " << id;
    EXPECT_EQ(zelvo_testing::read_file(file), id) << c.name;
    // A second new identifier would differ, so equality shows the stored one was used.
    EXPECT_EQ(load_instance_id(file), id) << c.name;
  }
}

TEST(InstanceId, FailureToStoreStillGivesAnIdentifier) {
  TempDir dir;
  dir.write("state", "a file where the directory should be");
  const auto id = load_instance_id(dir.path() / "state" / "instance_id");
  EXPECT_TRUE(looks_like_uuid_v4(id)) << id;
}

// The only test of this binary that asks for the process-wide identifier.
TEST(InstanceId, ComputedOncePerProcessFromTheStateDirectory) {
  TempDir dir;
  // Must precede the first `instance_id()` call, whose result is kept.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  dir.write("state/instance_id", "first\n");
  EXPECT_EQ(instance_id(), "first");
  dir.write("state/instance_id", "second\n");
  EXPECT_EQ(instance_id(), "first");
  EXPECT_EQ(&instance_id(), &instance_id());
}
