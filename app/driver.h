// The program driver: process-wide options and totals, the banner, the
// usage text and the command line.
#ifndef TRESSEL_DRIVER_H_
#define TRESSEL_DRIVER_H_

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

#endif  // TRESSEL_DRIVER_H_
