// The main of the test programs. Started with "--child-role NAME", a test
// program is a child that a test started afresh (see ChildBody in
// test_util.h) and runs that role instead of the tests:
//
//   PROGRAM --child-role NAME [--hold CHANNEL] [--fault-plan PLAN --fault-log LOG] -- ARGS...
//
// --hold connects it to the parent that holds it (ChildHolder);
// --fault-plan and --fault-log install a fault plan that counts into the
// log the parent shares (RunInChild). The child exits with the role's
// result without running the destructors of static objects, as a forked
// child _exits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/process_test_util.h"
#include "msgbase/base/test_util.h"

namespace {

[[noreturn]] void RunChildRole(int argc, char** argv) {
  testutil::ChildBody body;
  body.role = argc > 2 ? argv[2] : "";
  std::string plan;
  std::string log;
  int i = 3;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    const std::string option = argv[i];
    if (option == "--hold") {
      testutil::os::AttachToParent(argv[i + 1]);
    } else if (option == "--fault-plan") {
      plan = argv[i + 1];
    } else if (option == "--fault-log") {
      log = argv[i + 1];
    } else {
      std::fprintf(stderr, "child role %s: unknown option %s\n", body.role.c_str(), argv[i]);
      std::_Exit(126);
    }
  }
  for (++i; i < argc; ++i) body.args.push_back(argv[i]);
  if (!plan.empty() && !faulttest::InstallPlanFromOptions(plan, log)) {
    std::fprintf(stderr, "child role %s: cannot install the plan\n", body.role.c_str());
    std::_Exit(126);
  }
  const int rc = testutil::RunChildBody(body);
  std::fflush(nullptr);
  faulttest::UninstallPlan();
  std::_Exit(rc & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child-role") == 0) RunChildRole(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
