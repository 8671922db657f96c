// areatool: makes and inspects message areas for the reply linker.
#include "tools/areatool/cli.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // "add AREA -" reads its description byte for byte, as it reads a file:
  // in text mode a Ctrl-Z would end the input there. (CR LF ends a line of
  // a description either way.) Listings stay text, with the system's line
  // ends.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  return AreatoolMain(argc, argv);
}
