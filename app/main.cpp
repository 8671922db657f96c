#include "app/driver.h"

int main(int argc, char** argv) { return TresselMain(argc, argv); }
