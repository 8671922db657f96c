// The fixture of the tests that run the tool as a process, as a sysop runs
// it, on areas in a temporary folder (AREATOOL_BINARY names the program).
#ifndef TRESSEL_TOOLS_AREATOOL_COMMAND_TEST_UTIL_H_
#define TRESSEL_TOOLS_AREATOOL_COMMAND_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/base/test_util.h"

namespace areatooltest {

class CommandTest : public ::testing::Test {
 public:  // the tables' makers and damages call these too
  // The tool with args, run in the folder.
  testutil::ProcessResult Tool(const std::vector<std::string>& args) {
    return testutil::RunProcess(AREATOOL_BINARY, args, dir_.path());
  }
  // The base path of the area name in the folder.
  std::string Area(const std::string& name = "echo") const { return dir_.File(name); }
  testutil::TempDir dir_;
};

}  // namespace areatooltest

#endif  // TRESSEL_TOOLS_AREATOOL_COMMAND_TEST_UTIL_H_
