// The proxy page's script, run by Node against the browser model of proxy_page_script_harness.js.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "testing/temp_dir.hpp"
#include "zelvo/acp/mcp_app_proxy/proxy_page_template.hpp"

namespace {

// Cuts from just after the first opening tag to the last closing tag, and relies on the template
// holding both.
std::string page_script() {
  const std::string_view page = zelvo::acp::PROXY_PAGE_TEMPLATE;
  constexpr std::string_view open = "<script>\n";
  const std::size_t from = page.find(open) + open.size();
  return std::string(page.substr(from, page.rfind("</script>") - from));
}

// Shell quoting for a text that holds no single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

TEST(ProxyPageScript, SpeaksTheWindowMessageProtocol) {
  zelvo_testing::TempDir dir;
  const auto script = dir.write("proxy_page_script.js", page_script());
  const std::string command =
      quoted(ZELVO_NODE_PROGRAM) + " " + quoted(ZELVO_PROXY_PAGE_HARNESS) + " " + quoted(script.string()) + " 2>&1";
  FILE* node = ::popen(command.c_str(), "r");
  ASSERT_NE(node, nullptr);
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, node)) output.append(buffer, n);
  // The pipe is read to its end first, so Node can't block on a full pipe while pclose waits for
  // it.
  const int status = ::pclose(node);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // An exit status of 0 alone would not show that the harness reached its summary line.
  EXPECT_NE(output.find("\npassed "), std::string::npos) << output;
}
