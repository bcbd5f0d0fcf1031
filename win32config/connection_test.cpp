#include "win32config/connection_test.h"

#include <arpa/inet.h>

#include <vector>

#include "agentwire/negotiation.h"
#include "agentwire/sockets.h"
#include "common/errors.h"
#include "common/ipv4.h"
#include "common/port_number.h"
#include "common/text_parse.h"

namespace kvconfig {

namespace {

struct Failure {
    std::string server;
    uint16_t port = 0;
    std::string reason;
};

std::string dotted(uint32_t networkOrder) {
    const uint32_t a = ntohl(networkOrder);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace

error_text test_negotiate(agent::ber_io& io, const std::string& name, const std::string& domain) {
    if (error_text e = agent::write_client_wants(io, kTestVersion)) return e;
    agent::client_private_key key;
    key.name = name;
    key.domain = domain;
    key.has_master_key = true;
    key.has_hallmark = true;
    key.testing = true;
    if (error_text e = agent::write_client_private_key(io, key)) return e;
    if (error_text e = agent::write_end_of_contents(io)) return e;
    uint32_t tag = 0;
    if (error_text e = agent::read_tag(io, tag)) return e;
    if (tag == agent::kTagServerOffers) {
        int32_t version = 0;
        if (error_text e = agent::read_server_offers_incomplete(io, version, tag)) return e;
        uint32_t next = 0;
        if (error_text e = agent::read_tag(io, next)) return e;
        if (next != agent::kTagPrivateKey)
            return std::string(
                "Kelvun Server does not support private key authentication.  Upgrade the Kelvun "
                "Server.");
        bool masterKey = false;
        bool hallmark = false;
        if (error_text e = agent::read_server_private_key(io, masterKey, hallmark, next)) return e;
        if (error_text e = agent::skip_to_eol(io)) return e;
        if (!agent::version_compatible(static_cast<uint16_t>(version), kTestVersion))
            return std::string(
                "Kelvun Server does not support our protocol version. Upgrade the Kelvun Server, "
                "or downgrade the Kelvun Agent.");
        if (error_text e = agent::write_negotiate_ack(io)) return e;
        return io.flush();
    }
    if (tag == agent::kTagNegotiateNack) {
        std::string reason;
        if (error_text e = agent::read_negotiate_nack(io, reason, tag)) return e;
        return "Kelvun Server rejected us: " + reason;
    }
    return std::string("Kelvun Server using incompatible protocol");
}

error_text test_connection(const std::string& server, uint16_t port, const std::string& name,
                           const std::string& domain) {
    uint32_t address = 0;
    if (std::optional<std::string> e = resolveIPv4(server, address)) return e;
    agent::ber_io_ptr io;
    if (error_text e = agent::socket_create(io, address, port, agent::kSocketNonBlocking)) return e;
    std::string announced = name;
    if (announced.empty()) {
        uint32_t local = 0;
        if (agent::socket_local_address(*io, local)) announced = dotted(local);
    }
    error_text result = test_negotiate(*io, announced, domain);
    io->close();
    return result;
}

void testConnections(Ui& ui, const std::string& name, const std::string& domain,
                     const std::string& serverList, uint16_t defaultPort) {
    std::vector<std::string> parts;
    splitToVector(parts, serverList, ',', false);
    std::vector<Failure> failures;
    for (const std::string& part : parts) {
        std::string server = part;
        uint16_t port = defaultPort;
        const std::size_t colon = part.find(':');
        if (colon != std::string::npos) {
            server = part.substr(0, colon);
            const std::string portText = part.substr(colon + 1);
            int32_t number = 0;
            try {
                number = parseInt(portText);
            } catch (const error::EParseError&) {
                ui.messageBox("The server port \"" + portText + "\" for the server \"" + server +
                                  "\" cannot be parsed as a number. Please correct this before "
                                  "testing the connection.",
                              "Error testing connection", Icon::exclamation);
                return;
            }
            // Cut to 16 bits a number past them would test another port.
            const std::optional<uint16_t> given = ports::portOf(number);
            if (!given) {
                ui.messageBox("The server port \"" + portText + "\" for the server \"" + server +
                                  "\" is not a port (1 to 65535). Please correct this before "
                                  "testing the connection.",
                              "Error testing connection", Icon::exclamation);
                return;
            }
            port = *given;
        }
        const int window =
            ui.showServiceWindow("Testing connection to server \"" + server + "\" at port " +
                                 std::to_string(port) + ". Please be patient.");
        if (error_text e = test_connection(server, port, name, domain))
            failures.push_back(Failure{server, port, *e});
        ui.closeServiceWindow(window);
    }
    if (failures.empty()) {
        ui.messageBox(
            "All the Kelvun Servers accepted the settings. The Kelvun Agent will now be able to "
            "check in, once started",
            "Connection test successful", Icon::information);
        return;
    }
    std::string text;
    for (const Failure& f : failures) {
        if (!text.empty()) text += "\n\n";
        text += "The connection to the server \"" + f.server + "\" at port " +
                std::to_string(f.port) + " failed. The reason was:\n\n" + f.reason;
    }
    ui.messageBox(text, "Error testing connection", Icon::exclamation);
}

}  // namespace kvconfig
