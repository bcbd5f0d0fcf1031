// A logged-in client of the front end on a blocking loopback connection:
// the administrator's side of the load run, which creates the monitored
// nodes and their checks before the load and reads back afterwards what
// the databases stored, and of the tests that log in to a server started
// as `make run` starts it. Requests may be pipelined: send() numbers them,
// receive() hands back the answers in the order they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"

namespace testclient {

class AdminClient {
  public:
    AdminClient() = default;
    ~AdminClient();
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    // Connects, negotiates a plain client connection and logs in; the
    // failure's text, or empty.
    std::string open(uint16_t port, const std::string& user, const std::string& password);

    // Sends one request; its number.
    int32_t send(protocol::BerValue* body);
    // The next answer; null when the connection ended first.
    std::unique_ptr<protocol::Response> receive();
    // One request and its answer.
    std::unique_ptr<protocol::Response> ask(protocol::BerValue* body);
    // From now on a wait of more than the time for the next bytes of an
    // answer gives null from receive() and ask(), as an ended connection
    // does, so that a server that stops answering cannot hold the caller
    // without a bound.
    void setReceiveTimeout(int milliseconds);

    // The root domain of the session, from the login's answer.
    std::string rootId;

  private:
    bool write(const protocol::BerValue& message);
    std::unique_ptr<protocol::BerValue> next();

    int fd_ = -1;
    int32_t serial_ = 0;
    protocol::guiProtocol factory_;
    std::unique_ptr<protocol::BerParser> parser_;
};

// A property of the client protocol: its name, wire type word and value.
std::unique_ptr<protocol::Property> textProperty(const std::string& name, const std::string& value);
std::unique_ptr<protocol::Property> flagProperty(const std::string& name, bool value);
std::unique_ptr<protocol::Property> unsignedProperty(const std::string& name, uint32_t type,
                                                     uint32_t value);
std::unique_ptr<protocol::Property> blobProperty(const std::string& name, const std::string& value);

// The text of an error answer, or empty for another answer.
std::string errorText(const protocol::Response& response);

}  // namespace testclient
