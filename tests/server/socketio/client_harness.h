// A client of the real front end over loopback (the web interface's side):
// it negotiates without authentication, logs in and reads the front end's
// answers one message at a time; and the users of the test's database,
// which answers the login's select (name equal ignoring case) with their
// stored names, password digests and capabilities.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "protocol/grid_protocol.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "tests/server/socketio/program_harness.h"
#include "tql/md5.h"

namespace sockettest {

struct UserRow {
    tql::id_t id;
    tql::id_t domain;
    std::string name;
    std::string password;
    std::set<uint32_t> capabilities;
};

inline bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The test's users; answers the login select and keeps it.
struct UserDatabase {
    std::vector<UserRow> users;
    std::vector<dbms::Tql_Select_Data> logins;

    // True when the select is the login's (a Domain, then Users).
    bool answer(const queues::event& e, queues::event_of<queues::RETURN_TQL_SELECT>& out) {
        const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(e);
        const tql::select_node_t& p = *select.pattern;
        if (p.class_ != classid::Domain || p.next.size() != 1 || p.next[0]->class_ != classid::User)
            return false;
        logins.push_back(select);
        std::string typed;
        for (const tql::condition_t& c : p.next[0]->where)
            if (c.prop && c.prop->name == 51) c.prop->getString(typed);
        const tql::id_t root = select.root_ids.front();
        auto domain = domainNode(root, "");
        for (const UserRow& u : users) {
            if (u.domain != root || !sameIgnoringCase(u.name, typed)) continue;
            auto user = resultNode(classid::User, u.id, u.name);
            user->properties[901] =
                tql::property_string_t::create(901, security::md5Hex(u.password));
            for (uint32_t c : u.capabilities)
                user->properties[c] = tql::property_boolean_t::create(c, true);
            domain->children.emplace_back(std::move(user));
        }
        out.payload.res.emplace_back(std::move(domain));
        return true;
    }
};

class ClientConnection {
  public:
    // Connects and negotiates a plain client connection of that version.
    // source: the loopback address to connect from; null: any.
    explicit ClientConnection(FrontEndDaemon& daemon, int32_t version = 515,
                              const char* source = nullptr)
        : daemon_(daemon), client_(daemon, source) {
        protocol::ClientWants wants;
        wants.version = version;
        wants.authentication.reset(new protocol::ClientNoAuth);
        client_.send(encoded(wants));
        std::unique_ptr<protocol::BerValue> offers = next();
        EXPECT_NE(dynamic_cast<protocol::ServerOffers*>(offers.get()), nullptr);
        client_.send(encoded(protocol::NegotiateAck()));
    }

    void send(const protocol::BerValue& message) { client_.send(encoded(message)); }
    // Ends the client's way of the connection; it still reads.
    void endOutput() { client_.close(); }
    // Bytes as they are, which the protocol's own encoder may refuse to
    // make.
    void sendBytes(const std::vector<uint8_t>& bytes) { client_.send(bytes); }

    // The next whole message from the front end; null when it closed
    // first.
    std::unique_ptr<protocol::BerValue> next() {
        static const protocol::guiProtocol factory;
        for (;;) {
            const std::vector<uint8_t>& in = client_.received();
            if (offset_ < in.size()) {
                std::unique_ptr<protocol::BerValue> m = protocol::decodeGridMessage(
                    std::string_view(reinterpret_cast<const char*>(in.data()) + offset_,
                                     in.size() - offset_),
                    factory);
                if (m) {
                    offset_ += encoded(*m).size();
                    return m;
                }
            }
            const std::size_t had = in.size();
            if (!client_.receive(had + 1) || client_.received().size() == had) return nullptr;
        }
    }
    template <typename T>
    std::unique_ptr<T> expect() {
        std::unique_ptr<protocol::BerValue> m = next();
        auto* t = dynamic_cast<T*>(m.get());
        EXPECT_NE(t, nullptr) << "another message or none";
        if (t == nullptr) return nullptr;
        m.release();
        return std::unique_ptr<T>(t);
    }
    // True once the front end closed the connection (nothing more came).
    bool closedByServer() { return client_.waitClosed() && next() == nullptr; }
    // Whether no close of the server's has arrived yet, without waiting.
    bool seenOpen() { return client_.seenOpen(); }

    // Logs in; the answer, or null.
    std::unique_ptr<protocol::NewSessionResp> login(const std::string& domain,
                                                    const std::string& user,
                                                    const std::string& password,
                                                    const std::string& address = "10.0.0.1") {
        protocol::NewSession session;
        session.domain = domain;
        session.userName = user;
        session.origin = address;
        session.password = password;
        send(session);
        return expect<protocol::NewSessionResp>();
    }

  private:
    FrontEndDaemon& daemon_;
    Client client_;
    std::size_t offset_ = 0;
};

}  // namespace sockettest
