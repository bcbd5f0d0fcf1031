#include "server/snmp/wire/snmp_codec.h"

#include <memory>

#include "common/errors.h"
#include "io/selector.h"
#include "protocol/stream/ber_stream.h"
#include "protocol/string_io.h"
#include "server/snmp/wire/snmp_messages.h"

namespace snmp {

namespace {

int32_t lastRequestId = 0;

std::unique_ptr<protocol::Message> buildRequest(bool next, int32_t requestId, uint32_t version,
                                                const std::string& community,
                                                const std::vector<ObjId>& ids) {
    auto message = std::make_unique<protocol::Message>();
    message->version = version;
    message->community = community;
    std::unique_ptr<protocol::Pdu> pdu;
    if (next) {
        pdu = std::make_unique<protocol::GetNextRequest>();
    } else {
        pdu = std::make_unique<protocol::GetRequest>();
    }
    pdu->requestId = requestId;
    for (const ObjId& id : ids) {
        pdu->variableBindings.emplace_back(std::make_unique<protocol::VarBind>(id));
    }
    message->data.reset(pdu.release());
    return message;
}

int32_t sendRequest(bool next, io::UDPClientSocket& socket, const io::UDPAddress& to,
                    uint32_t version, const std::string& community, const std::vector<ObjId>& ids) {
    // The previous datagram must have left the sender's one buffer.
    io::waitReady(&socket.sender);
    socket.sender.setPeer(to);
    const int32_t requestId = nextRequestId();
    const auto message = buildRequest(next, requestId, version, community, ids);
    protocol::BerWriter writer(&socket.sender);
    writer.write(*message);
    io::waitReady(&writer);
    return requestId;
}

// The rest of the buffered datagram, so that the next read starts on the
// next one.
void dropRest(io::UDPSocket::UDPReceiver& receiver) {
    const char* data = nullptr;
    const std::size_t left = receiver.readBegin(data);
    if (left > 0) receiver.readCommit(left);
}

}  // namespace

int32_t nextRequestId() {
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(lastRequestId) + 1);
    if (id < 0) id = 0;
    lastRequestId = id;
    return id;
}

void setLastRequestId(int32_t id) { lastRequestId = id; }

std::vector<uint8_t> encodeRequest(bool next, int32_t requestId, uint32_t version,
                                   const std::string& community, const std::vector<ObjId>& ids) {
    return protocol::encode(*buildRequest(next, requestId, version, community, ids), false);
}

int32_t sendGetRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                       const std::string& community, const std::vector<ObjId>& ids) {
    return sendRequest(false, socket, to, version, community, ids);
}

int32_t sendGetRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                       const std::string& community, const ObjId& id) {
    return sendRequest(false, socket, to, version, community, std::vector<ObjId>{id});
}

int32_t sendGetNextRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                           const std::string& community, const std::vector<ObjId>& ids) {
    return sendRequest(true, socket, to, version, community, ids);
}

int32_t sendGetNextRequest(io::UDPClientSocket& socket, const io::UDPAddress& to, uint32_t version,
                           const std::string& community, const ObjId& id) {
    return sendRequest(true, socket, to, version, community, std::vector<ObjId>{id});
}

void readResponse(io::UDPClientSocket& socket, Response& response) {
    io::UDPSocket::UDPReceiver& receiver = socket.receiver;
    io::waitReady(&receiver);
    response.from = receiver.source();
    try {
        // A reader of its own for each datagram: one that ended inside an
        // element must not go on with the next datagram's bytes.
        protocol::BerReader reader(protocol::snmpProtocol, &receiver);
        std::unique_ptr<protocol::BerValue> top = reader.read();
        if (top == nullptr) throw error::EParseError("Cannot decode a full packet from datagram");
        const auto* message = dynamic_cast<const protocol::Message*>(top.get());
        if (message == nullptr) throw error::EParseError("Packet received is not a SNMP Message");
        const auto* pdu = dynamic_cast<const protocol::GetResponse*>(message->data.get());
        if (pdu == nullptr) {
            throw error::EParseError("Contents of received Message is not a GetResponse");
        }
        response.errorStatus = pdu->errorStatus;
        response.errorIndex = pdu->errorIndex;
        response.requestId = pdu->requestId;
        response.bindings.reserve(pdu->variableBindings.size());
        // Every binding read has its value: a VarBind of fewer than two
        // elements is refused by the reader.
        for (const auto& binding : pdu->variableBindings) {
            response.bindings.emplace_back(binding->name, Value(*binding->value));
        }
    } catch (...) {
        dropRest(receiver);
        throw;
    }
}

const char* errorStatusName(uint32_t code) {
    static const char* const kNames[] = {
        "Success",
        "Datagram too big",
        "No such name",
        "Bad value",
        "Attempted update of read only object",
        "Generic error",
        "Access denied",
        "Wrong type",
        "Wrong length",
        "Wrong encoding",
        "Wrong value",
        "Cannot create",
        "Inconsistent value",
        "Resource unavailable",
        "Commit failed",
        "Undo failed",
        "Authorization failed",
        "Not writable",
        "Inconsistent name",
    };
    return code < std::size(kNames) ? kNames[code] : "Unknown error";
}

}  // namespace snmp
