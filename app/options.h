// The options of the run and its totals: process-wide, defined in
// options.cpp. The driver sets the options while it parses the command
// line; the linking pass reads them and advances the totals.
#ifndef TRESSEL_OPTIONS_H_
#define TRESSEL_OPTIONS_H_

#include <cstdint>

// Options, false at start, set only while the command line is parsed.
extern bool optFixAll;      // /A: readdress replies to "All"
extern bool optResetLinks;  // /X: take stored links as zero
extern bool optVerbose;     // /V: one line per area instead of a dot
extern bool optTossLog;     // /F read: the toss log chooses the areas

// Totals, advanced only by the linking pass. Signed 32-bit.
extern int32_t totalAreas;    // areas opened
extern int32_t totalMsgs;     // messages in those areas
extern int32_t totalUpdated;  // headers rewritten

// The errno of the first write of the run's output that failed, 0 while
// none did: the run ends with exit code 1 when one did. A failed write
// clears the standard library's buffer, so the reason is kept here as it
// happens; FlushOutput flushes standard output and keeps it.
extern int outputError;
void FlushOutput();

#endif  // TRESSEL_OPTIONS_H_
