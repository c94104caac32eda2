// The program's exchange mode on its own, for the swap script's tests: their stand-in bundles call it the
// way the script calls the installed program.
#include "platform/update/exchange.h"

int main(int argc, char** argv) { return orvell::exchangeMain(argc, argv); }
