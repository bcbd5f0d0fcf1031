// kelvun-socketio under the real kelvund, beside the real database servers
// on a database made by the creation tool, driven over loopback by hostile
// clients: floods of requests that the daemon and every metric program
// answer, while other clients are served and the server still stops in
// order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cgi/query_parser.h"
#include "protocol/grid_protocol.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "server/database/dbcache/tree_depth.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> encoded(const protocol::BerValue& message) {
    return protocol::encode(message, false);
}

// The length of the whole BER element at the front of bytes (constructed
// values come with the indefinite length, closed by two zero octets), or 0
// when it has not arrived in full.
std::size_t elementLength(const uint8_t* p, std::size_t n) {
    std::size_t at = 1;
    if (n < 2) return 0;
    if ((p[0] & 0x1f) == 0x1f)
        while (at < n && (p[at++] & 0x80) != 0) {
        }
    if (at >= n) return 0;
    std::size_t length = p[at++];
    if (length == 0x80) {
        for (;;) {
            if (at + 2 > n) return 0;
            if (p[at] == 0 && p[at + 1] == 0) return at + 2;
            const std::size_t inner = elementLength(p + at, n - at);
            if (inner == 0) return 0;
            at += inner;
        }
    }
    if (length & 0x80) {
        const std::size_t octets = length & 0x7f;
        if (at + octets > n) return 0;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = length << 8 | p[at++];
    }
    return at + length <= n ? at + length : 0;
}

// A client connection over loopback on a non-blocking socket: what it has
// to send goes out as the server takes it, what comes is cut into whole
// messages.
class Client {
  public:
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void queue(const protocol::BerValue& message) {
        std::vector<uint8_t> bytes = encoded(message);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    bool allSent() const { return sent_ == out_.size(); }
    bool closed() const { return closed_; }
    // Whole messages received so far; the first and the last are kept.
    std::size_t messages() const { return messages_; }
    const std::vector<uint8_t>& first() const { return first_; }
    const std::vector<uint8_t>& last() const { return last_; }

    // One step: sends what the socket takes, reads what has come.
    void step() {
        while (sent_ < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent_ += static_cast<std::size_t>(n);
        }
        uint8_t buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
            if (n <= 0) break;
            in_.insert(in_.end(), buffer, buffer + n);
        }
        std::size_t at = 0;
        while (std::size_t length = elementLength(in_.data() + at, in_.size() - at)) {
            last_.assign(in_.begin() + at, in_.begin() + at + length);
            if (messages_++ == 0) first_ = last_;
            at += length;
        }
        in_.erase(in_.begin(), in_.begin() + at);
    }
    // Steps, waiting on the socket, until done holds; false at the deadline
    // or when the server closed first.
    template <typename Done>
    bool stepUntil(Done done, int seconds = 60) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            step();
            if (done()) return true;
            if (closed_ || Clock::now() > deadline) return false;
            wait(100);
        }
    }
    void wait(int ms) {
        pollfd p{fd_, static_cast<short>(POLLIN | (allSent() ? 0 : POLLOUT)), 0};
        ::poll(&p, 1, ms);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::vector<uint8_t> out_;
    std::size_t sent_ = 0;
    std::vector<uint8_t> in_;
    std::size_t messages_ = 0;
    std::vector<uint8_t> first_, last_;
};

std::unique_ptr<protocol::BerValue> decoded(const std::vector<uint8_t>& bytes) {
    static const protocol::guiProtocol factory;
    return protocol::decodeGridMessage(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), factory);
}

// The answer to a CallReq is a Response holding a CallResp.
bool isCallAnswer(const std::vector<uint8_t>& bytes, int32_t number) {
    std::unique_ptr<protocol::BerValue> m = decoded(bytes);
    auto* response = dynamic_cast<protocol::Response*>(m.get());
    return response != nullptr && response->reqId == number &&
           dynamic_cast<protocol::CallResp*>(response->resp.get()) != nullptr;
}

// Connects and negotiates a plain client connection without
// authentication; false when the server does not offer.
bool negotiate(Client& c) {
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientNoAuth);
    c.queue(wants);
    if (!c.stepUntil([&] { return c.messages() == 1; })) return false;
    std::unique_ptr<protocol::BerValue> offers = decoded(c.first());
    if (dynamic_cast<protocol::ServerOffers*>(offers.get()) == nullptr) return false;
    c.queue(protocol::NegotiateAck());
    return true;
}

void queueListMetrics(Client& c, int32_t number) {
    protocol::Request r;
    r.reqId = number;
    auto* call = new protocol::CallReq;
    call->procedure = 1;
    r.req.reset(call);
    c.queue(r);
}

struct Flood {
    int connections;
    int requests;  // each
};

class ServedFrontEnd : public servedstack::ServedTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startServers("served-front-end")); }
};

class FrontEndInServer : public ServedFrontEnd, public ::testing::WithParamInterface<Flood> {};

// The flood of metric listings that once wedged the daemon and the front
// end (each waiting for room in its own area of the pool, full of what the
// other had not read): every request is answered, a client that comes
// during the flood is served, and the server stops in order afterwards.
TEST_P(FrontEndInServer, AFloodOfMetricListingsIsServedBesideOtherClients) {
    const Flood flood = GetParam();
    std::vector<std::unique_ptr<Client>> flooders;
    for (int i = 0; i < flood.connections; ++i) {
        flooders.emplace_back(std::make_unique<Client>(port.port()));
        ASSERT_TRUE(flooders.back()->connected());
        ASSERT_TRUE(negotiate(*flooders.back())) << d.log();
        for (int n = 1; n <= flood.requests; ++n) queueListMetrics(*flooders.back(), n);
    }
    // One message of each was the offer.
    const std::size_t expected = static_cast<std::size_t>(flood.requests) + 1;
    auto answered = [&] {
        std::size_t done = 0;
        for (auto& f : flooders) done += f->messages() == expected ? 1 : 0;
        return done == flooders.size();
    };
    auto stepAll = [&] {
        for (auto& f : flooders) f->step();
    };
    // Generous: under the sanitizers on a busy machine 16 connections of
    // 1000 requests take minutes; the suite's own time-out is the bound.
    const auto deadline = Clock::now() + std::chrono::seconds(540);
    // Once the flood is on its way, another client negotiates and asks.
    while (flooders.front()->messages() < 50 && Clock::now() < deadline) {
        stepAll();
        flooders.front()->wait(100);
    }
    Client other(port.port());
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(negotiate(other)) << d.log();
    queueListMetrics(other, 7);
    ASSERT_TRUE(other.stepUntil([&] {
        stepAll();
        return other.messages() == 2;
    })) << d.log();
    EXPECT_TRUE(isCallAnswer(other.last(), 7));
    EXPECT_FALSE(answered()) << "the other client came after the flood";

    while (!answered() && Clock::now() < deadline) {
        stepAll();
        for (auto& f : flooders)
            if (f->messages() < expected) {
                f->wait(100);
                break;
            }
    }
    for (auto& f : flooders) {
        EXPECT_EQ(f->messages(), expected);
        EXPECT_FALSE(f->closed());
        EXPECT_TRUE(isCallAnswer(f->last(), flood.requests));
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("Process [skio] successfully shut down")) << d.log();
}

INSTANTIATE_TEST_SUITE_P(Floods, FrontEndInServer,
                         ::testing::Values(Flood{1, 10000}, Flood{16, 1000}),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                             return std::to_string(info.param.connections) + "x" +
                                    std::to_string(info.param.requests);
                         });

// Each create names the domain the one before made, as soon as its answer
// has come: the front end's copy of the hierarchy lags behind the
// database, and the access check must find the new parent all the same.
// One level past the depth that every reader of the tree carries, a create
// is refused with its answer, and so is a move of a node there; no
// program of the server ends.
TEST_F(ServedFrontEnd, NestedDomainsAreMadeToTheDepthTheTreeCarriesAndNoDeeper) {
    const std::string tooDeep = "Object would lie deeper than " +
                                std::to_string(dbcache::kMaxObjectLevel) + " levels below the root";
    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(port.port(), "admin", "served-front-end"), "") << d.log();
    auto create = [&](const std::string& parent, const std::string& name) {
        auto* request = new protocol::CreateReq;
        request->parentId = parent;
        request->className = "Domain";
        request->properties.emplace_back(testclient::textProperty("name", name));
        return admin.ask(request);
    };
    std::vector<std::string> chain{admin.rootId};
    for (int level = 1; level <= dbcache::kMaxObjectLevel; ++level) {
        std::unique_ptr<protocol::Response> answer =
            create(chain.back(), "level" + std::to_string(level));
        ASSERT_NE(answer, nullptr) << "level " << level << d.log();
        const auto* made = dynamic_cast<const protocol::CreateResp*>(answer->resp.get());
        ASSERT_NE(made, nullptr) << "level " << level << ": " << testclient::errorText(*answer);
        chain.push_back(made->newId);
    }
    std::unique_ptr<protocol::Response> refused = create(chain.back(), "one too deep");
    ASSERT_NE(refused, nullptr) << d.log();
    EXPECT_NE(testclient::errorText(*refused).find(tooDeep), std::string::npos)
        << testclient::errorText(*refused);

    // A node (domains do not move), moved to one level too deep.
    auto* node = new protocol::CreateReq;
    node->parentId = admin.rootId;
    node->className = "Node";
    node->properties.emplace_back(testclient::textProperty("name", "moved"));
    std::unique_ptr<protocol::Response> nodeMade = admin.ask(node);
    ASSERT_NE(nodeMade, nullptr) << d.log();
    const auto* top = dynamic_cast<const protocol::CreateResp*>(nodeMade->resp.get());
    ASSERT_NE(top, nullptr) << testclient::errorText(*nodeMade);
    auto* move = new protocol::UpdateReq;
    move->id = top->newId;
    move->version = top->newVersion;
    auto parentId = std::make_unique<protocol::Property>();
    tql::encode(*parentId, "parentId", 7, chain.back());
    move->properties.emplace_back(std::move(parentId));
    std::unique_ptr<protocol::Response> moved = admin.ask(move);
    ASSERT_NE(moved, nullptr) << d.log();
    EXPECT_NE(testclient::errorText(*moved).find(tooDeep), std::string::npos)
        << testclient::errorText(*moved);

    EXPECT_FALSE(d.logHas("Could not find parent of")) << d.log();
    EXPECT_FALSE(d.logHas("terminated unexpectedly")) << d.log();
    testclient::AdminClient later;
    EXPECT_EQ(later.open(port.port(), "admin", "served-front-end"), "") << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

// A name and a label may each hold the 1024 bytes a client's message
// carries; the texts the database makes of both (the node's labels, its
// check groups' labels, the domain's) still fit in an answer, and the
// session that reads them is served on.
// The text properties of every object a select of the query under root
// answers, children included, in the order met; nullopt when the select
// has no answer or is refused (its error added to the test's failure).
std::optional<std::vector<std::pair<std::string, std::string>>> selectedTexts(
    testclient::AdminClient& admin, const std::string& root, const char* query) {
    auto* request = new protocol::SelectReq;
    request->rootIds.push_back(root);
    request->pattern.reset(tqlquery::parseQuery(query).release());
    std::unique_ptr<protocol::Response> answer = admin.ask(request);
    if (answer == nullptr) {
        ADD_FAILURE() << "no answer";
        return std::nullopt;
    }
    const auto* result = dynamic_cast<const protocol::SelectResp*>(answer->resp.get());
    if (result == nullptr) {
        ADD_FAILURE() << testclient::errorText(*answer);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> texts;
    std::function<void(const protocol::Object&)> walk = [&](const protocol::Object& o) {
        for (const auto& p : o.properties)
            if (auto* t = p ? dynamic_cast<protocol::StringProp*>(p->data.get()) : nullptr)
                texts.emplace_back(p->name, t->value);
        for (const auto& child : o.children)
            if (child) walk(*child);
    };
    for (const auto& o : result->objects)
        if (o) walk(*o);
    return texts;
}

TEST_F(ServedFrontEnd, ANodeWhoseNameAndLabelAreAtTheBoundIsReadWithItsLabels) {
    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(port.port(), "admin", "served-front-end"), "") << d.log();
    auto made = [&](protocol::CreateReq* request) -> std::string {
        std::unique_ptr<protocol::Response> answer = admin.ask(request);
        if (answer == nullptr) return "";
        const auto* created = dynamic_cast<const protocol::CreateResp*>(answer->resp.get());
        EXPECT_NE(created, nullptr) << testclient::errorText(*answer);
        return created != nullptr ? created->newId : "";
    };
    const std::string euro = "\xE2\x82\xAC";
    std::string label = "a";
    while (label.size() + euro.size() <= 1024) label += euro;
    ASSERT_EQ(label.size(), 1024u);
    auto* domain = new protocol::CreateReq;
    domain->parentId = admin.rootId;
    domain->className = "Domain";
    domain->properties.emplace_back(testclient::textProperty("name", std::string(1024, 'd')));
    domain->properties.emplace_back(testclient::textProperty("label", label));
    const std::string domainId = made(domain);
    ASSERT_NE(domainId, "") << d.log();
    auto* node = new protocol::CreateReq;
    node->parentId = domainId;
    node->className = "Node";
    node->properties.emplace_back(testclient::textProperty("name", std::string(1024, 'n')));
    node->properties.emplace_back(testclient::textProperty("label", label));
    const std::string nodeId = made(node);
    ASSERT_NE(nodeId, "") << d.log();

    struct Read {
        std::string root;
        const char* query;
        std::size_t objects;
    };
    for (const Read& r :
         {Read{nodeId, "Node[name, label, longLabel, treeLabel]", 1},
          Read{nodeId, ". > CheckGroup[longLabel, treeLabel]", 3},
          Read{domainId, "Domain[longLabel, treeLabel]", 1},
          Read{admin.rootId, ". > Domain[longLabel, treeLabel] > Node[longLabel]", 1}}) {
        SCOPED_TRACE(r.query);
        const auto selected = selectedTexts(admin, r.root, r.query);
        ASSERT_TRUE(selected) << d.log();
        std::size_t texts = 0;
        for (const auto& [name, value] : *selected) {
            if (name.find("abel") == std::string::npos) continue;
            EXPECT_LE(value.size(), 1024u) << name;
            if (name != "longLabel") continue;
            EXPECT_GE(value.size(), 1022u) << name;
            ++texts;
        }
        EXPECT_GE(texts, r.objects);
    }
    EXPECT_FALSE(d.logHas("exceeds allowed length")) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

// A network check's host name and an alert path's destination of 1024
// bytes are made with the client protocol; the selects of the check pages
// and of the user's paths are answered with the names made of them, each
// within the bound.
TEST_F(ServedFrontEnd, ChecksAndAlertPathsWithTextsAtTheBoundAreReadWithTheirNames) {
    ASSERT_NO_FATAL_FAILURE(openSession("served-front-end"));
    const std::string root = session->rootId();
    const std::string node = create(root, "Node", {servedstack::text("name", "bound1")});
    const std::string user =
        create(root, "User",
               {servedstack::text("name", "ops"), servedstack::text("realName", "Ops"),
                servedstack::text("password", "Ops-pass-1")});
    ASSERT_FALSE(HasFailure()) << d.log();
    const std::string host(1024, 'h');
    create(node + ".0", "Check",
           {servedstack::text("remoteName", host), servedstack::prop("remoteType", 0x10004, 1u)});
    const std::string suffix = "@example.com";
    const std::string destination = std::string(1024 - suffix.size(), 'm') + suffix;
    create(user, "AlertPath",
           {servedstack::prop("method", 0x10001, 0u), servedstack::text("destination", destination),
            servedstack::text("label", "Boss")});
    ASSERT_FALSE(HasFailure()) << d.log();
    comquery::grantWrites(false);

    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(port.port(), "admin", "served-front-end"), "") << d.log();
    struct Read {
        std::string root;
        const char* query;
        const char* stored;
        std::string value;
    };
    for (const Read& r :
         {Read{node, ". > CheckGroup > Check[remoteName, siblingName, treeLabel, longLabel]",
               "remoteName", host},
          Read{user, ". > AlertPath[destination, siblingName, treeLabel, longLabel]", "destination",
               destination}}) {
        SCOPED_TRACE(r.query);
        const auto selected = selectedTexts(admin, r.root, r.query);
        ASSERT_TRUE(selected) << d.log();
        std::map<std::string, std::string> texts;
        for (const auto& [name, value] : *selected)
            if (value.size() > 1000) texts[name] = value;
        EXPECT_EQ(texts[r.stored], r.value);
        for (const char* made : {"siblingName", "treeLabel", "longLabel"}) {
            SCOPED_TRACE(made);
            ASSERT_EQ(texts.count(made), 1u);
            EXPECT_LE(texts[made].size(), 1024u);
            EXPECT_GE(texts[made].size(), 1023u);
        }
    }
    EXPECT_FALSE(d.logHas("exceeds allowed length")) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

}  // namespace
