#include "app/command_line.h"
#include "app/driver.h"
#include "app/jam_link_pass.h"

int main(int argc, char** argv) { return TresselMain(argc, argv, LinkAnyArea, RawCommandLine()); }
