/*
 * Builds chains of errors with with_context, where each wrap becomes the new outermost message,
 * and compares the text error_report makes of them. A single cause is only indented; from two on
 * they are numbered from 0, outermost first, and further lines of a cause are aligned under its
 * first.
 */
#include "zelvo-cli/cli_error.hpp"

#include <gtest/gtest.h>

namespace zelvo_cli {
namespace {

TEST(ErrorReport, MessageThenTheCausesAsTheProgramPrintsThem) {
  struct Case {
    const char* name;
    CliError error;
    const char* report;
  };
  const Case cases[] = {
      {"no cause", CliError("Session not found"), "Session not found"},
      {"one cause", with_context(CliError("No such file or directory"), "Failed to read recipe"),
       "Failed to read recipe\n\nCaused by:\n    No such file or directory"},
      {"two causes",
       with_context(with_context(CliError("permission denied"), "Failed to open the log"), "Could not start"),
       "Could not start\n\nCaused by:\n    0: Failed to open the log\n    1: permission denied"},
      {"a cause over several lines, one cause",
       with_context(CliError("line one\nline two"), "Failed"), "Failed\n\nCaused by:\n    line one\n    line two"},
      {"a cause over several lines, several causes",
       with_context(with_context(CliError("inner"), "middle\nmore"), "outer"),
       "outer\n\nCaused by:\n    0: middle\n       more\n    1: inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report) << c.name;

  // Numbers keep a field of five characters.
  CliError deep("root");
  // Eleven wraps around "root" make "layer 10" the message and leave eleven causes, numbered 0 to
  // 10. "layer 0" is therefore number 9 and "root" number 10, the first with two digits, which
  // takes one blank less before it.
  for (int i = 0; i < 11; ++i) deep = with_context(std::move(deep), "layer " + std::to_string(i));
  const auto report = error_report(deep);
  EXPECT_NE(report.find("\n    9: layer 0\n   10: root"), std::string::npos) << report;
}

}  // namespace
}  // namespace zelvo_cli
