// areatool: makes and inspects message areas for the reply linker.
#include "tools/areatool/cli.h"

int main(int argc, char** argv) { return AreatoolMain(argc, argv); }
