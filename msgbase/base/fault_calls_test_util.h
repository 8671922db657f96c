// Between the shared part of the fault injector (fault_test_util.cpp: the
// plan, the numbering and the log) and its part for one system
// (fault_calls_test_util_posix.cpp, fault_calls_test_util_windows.cpp: the
// faulting entries of that system's call table). Only those files include
// this.
#ifndef MSGBASE_BASE_FAULT_CALLS_TEST_UTIL_H_
#define MSGBASE_BASE_FAULT_CALLS_TEST_UTIL_H_

#include <cstdint>

#include "msgbase/base/fault_test_util.h"

namespace faulttest::calls {

// What a faulting entry does with the call it stands for.
enum class Action { PASS, FAIL, SHORT, KILL, TORN };

// Numbers and logs an operation of class c, and says what the plan does to
// it. A KILL never returns: the process ends before the call is made.
Action Decide(OpClass c);
// The error code that the plan injects.
int PlannedError();
// Ends the process as a kill plan does, once half a torn write is written.
[[noreturn]] void EndAsKilled();

// The system's part: installs the faulting entries on FileCalls(), saving
// the table, and puts the saved table back.
void Install();
void Restore();
OpKind KindOfCall(uint8_t call);
const char* CallName(uint8_t call);

}  // namespace faulttest::calls

#endif  // MSGBASE_BASE_FAULT_CALLS_TEST_UTIL_H_
