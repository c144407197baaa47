// tidewell: the updater of the anti-virus bases.
#include "updater/frontend/CommandLine.h"

int main(int argc, char** argv) { return TidewellMain(argc, argv); }
