// The types of one accepted ICAP connection in a child: its asynchronous
// descriptor over the connection socket, the parser glue and the protocol
// object. The listen handler's accept (Accept.cpp) builds them.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_CONNECTION_H
#define ICAPSERVER_SERVER_CONNECTION_H

#include "icapserver/net/AsyncFd.h"
#include "icapserver/scan/IcapObjectEngine.h"
#include "icapserver/server/Filter.h"
#include "icapserver/server/ICAPParser.h"
#include "icapserver/server/NetSocket_1.h"
#include "icapserver/server/Protocol.h"

namespace IcapServer {

typedef Net::AsyncFd<NetSocket_1, 2, 0, false> IcapDescriptor;
typedef ICAPParser<IcapObjectEngine, Filter> IcapGlue;
typedef Protocol<IcapDescriptor, IcapGlue> IcapProtocol;

// Size of a connection's first read.
const unsigned kFirstReadSize = 1024;

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_CONNECTION_H
