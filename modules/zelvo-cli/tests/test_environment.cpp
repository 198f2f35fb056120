// The state every test of this binary starts from: the platform extensions registered, as they
// are once a command has built its agent services.

#include <gtest/gtest.h>

#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"

namespace {

class PlatformExtensionsInstalled : public ::testing::Environment {
 public:
  void SetUp() override { zelvo::agents::install_platform_extensions(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PlatformExtensionsInstalled);

}  // namespace
