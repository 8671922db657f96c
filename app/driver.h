// The program driver: the banner, the usage text, the command line, the
// lines of the linking pass and the whole run.
#ifndef TRESSEL_DRIVER_H_
#define TRESSEL_DRIVER_H_

#include <string>

#include "app/area_list.h"
#include "app/link_pass.h"

// "\nTressel v1.21 built on <date> at <time>\n\n", date and time of the
// build.
void PrintBanner();
void PrintUsage();

// The compiler's build date ("Jan  5 2000", day padded with a blank) as the
// banner shows it ("Jan 5 2000").
std::string BannerDate(const char* compilerDate);

// The pass over one area, the one that AreaList::ProcessAreas runs in the
// program: opens the area (a JAM area when FormatOfArea says so), runs LinkOpenArea, closes the
// area and prints the area's lines (its verbose line, every failure). True when the area was
// opened, false when opening it failed.
bool LinkArea(AreaEntry& entry, int width);

// Applies the options and collects the areas of argv[1..argc-1], whose
// wildcards are already expanded. Returns false, having printed why (the
// usage text, an invalid option, an unreadable file), when the run must
// end with exit code 1.
bool ParseArgs(int argc, const char* const* argv);

// The whole run: starts the library, prints the banner, expands and parses
// the arguments, runs pass over the areas and prints the summary. Returns
// the exit code: 1 too when standard output could not be written, which is
// said on standard error. The library is stopped on every way out. rawCommandLine
// is the command line that argv was split from, where the program splits
// it (RawCommandLine()): the arguments quoted there are not expanded.
int TresselMain(int argc, const char* const* argv, const AreaList::LinkPass& pass = LinkArea,
                const char* rawCommandLine = nullptr);

#endif  // TRESSEL_DRIVER_H_
