/*
 * Passes LinkArea into TresselMain, whose return value becomes the process exit status.
 */
#include "app/command_line.h"
#include "app/driver.h"
#include "app/link_pass.h"

int main(int argc, char** argv) { return TresselMain(argc, argv, LinkArea, RawCommandLine()); }
