/*
 * Holds the single definition that each extern flag and counter links against.
 */
#include "app/options.h"

bool optFixAll = false;
bool optResetLinks = false;
bool optVerbose = false;
bool optTossLog = false;

int32_t totalAreas = 0;
int32_t totalMsgs = 0;
int32_t totalUpdated = 0;
