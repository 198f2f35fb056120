#pragma once

#include "testing/run_io.hpp"

namespace zelvo_jsonrpc_testing {

using zelvo_testing::LeftRunning;
using zelvo_testing::run_io;

}  // namespace zelvo_jsonrpc_testing
