// Requests to SNMP agents and their responses over the program's UDP socket.
//
// The program sends only GetRequest and GetNextRequest and accepts only
// GetResponse. One process-wide counter numbers the requests of both kinds:
// 1, 2, ..., 2147483647, 0, 1, ...; a request carries a NULL value for
// every identifier, in list order.
//
// Reading takes one datagram: the first complete message in it. Bytes after
// that message stay in the receiver and are read by the next call as if they
// were the next datagram; a call that fails first uses up what is left of
// the datagram, so that the next call reads the next one. Every failure is an
// exception of the error::Exception family:
//   EParseError   "Cannot decode a full packet from datagram" (no complete
//                 element), "Packet received is not a SNMP Message", "Contents
//                 of received Message is not a GetResponse"
//   ESystemError  "BerReader: " and the decoding fault with its position
//   EFatal        a value that cannot become an snmp::Value
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/udp_socket.h"
#include "server/snmp/wire/obj_id.h"
#include "server/snmp/wire/snmp_value.h"

namespace snmp {

// The SNMP version numbers of a message.
constexpr uint32_t kVersion1 = 0;
constexpr uint32_t kVersion2c = 1;

// The largest datagram the program sends or receives.
constexpr std::size_t kDatagramSize = 8192;

struct Response {
    io::UDPAddress from;
    std::vector<std::pair<ObjId, Value>> bindings;
    uint32_t errorStatus = 5;
    int32_t errorIndex = 0;
    int32_t requestId = 0;
};

// Sends one GetRequest (GetNextRequest) for the identifiers and returns its
// request id, once the datagram has been handed to the socket. A message
// that cannot be encoded (a community of more than 128 bytes) raises
// protocol::EBer before anything is sent.
int32_t sendGetRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                       const std::string& community, const std::vector<ObjId>& ids);
int32_t sendGetRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                       const std::string& community, const ObjId& id);
int32_t sendGetNextRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                           const std::string& community, const std::vector<ObjId>& ids);
int32_t sendGetNextRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                           const std::string& community, const ObjId& id);

// Waits for a datagram and reads one response from it into response, which
// the caller passes fresh.
void readResponse(io::UDPClientSocket& socket, Response& response);

// The name of an SNMP error-status value ("Unknown error" beyond 18).
const char* errorStatusName(uint32_t code);

// The encoded request, without sending it; used by the senders and by tests
// that compare octets.
std::vector<uint8_t> encodeRequest(bool next, int32_t requestId, uint32_t version,
                                   const std::string& community, const std::vector<ObjId>& ids);

// The id the next request gets, counted on (tests of the counter's wrap set
// where it stands).
int32_t nextRequestId();
void setLastRequestId(int32_t id);

}  // namespace snmp
