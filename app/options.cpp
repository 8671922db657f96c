#include "app/options.h"

#include <cerrno>
#include <cstdio>

bool optFixAll = false;
bool optResetLinks = false;
bool optVerbose = false;
bool optTossLog = false;

int32_t totalAreas = 0;
int32_t totalMsgs = 0;
int32_t totalUpdated = 0;

int outputError = 0;

void FlushOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return;
  // A write that failed before, with its buffer cleared, leaves only the
  // error flag: its reason was not kept, which EIO stands for.
  if (outputError == 0) outputError = errno != 0 ? errno : EIO;
}
