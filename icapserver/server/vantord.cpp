// vantord, the ICAP scanning server. See Entry.h.
#include "icapserver/server/Entry.h"

int main(int argc, char** argv) { return IcapServer::vantord_main(argc, argv); }
