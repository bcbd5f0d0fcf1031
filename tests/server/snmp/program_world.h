// The world of the tests that run the real kelvun-snmp beside the real
// kelvun-dbms with the test in the daemon's place: a scripted agent on
// loopback, the objects made at the database as a sibling makes them, and
// the fixture that starts the checker and reads back what it did.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/class_names.h"
#include "common/property.h"
#include "common/text.h"
#include "server/snmp/wire/obj_id.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/support/snmpd_agent.h"

namespace snmpprogram {


using dbmstest::FakeDaemon;
using dbmstest::kDbms;
using dbmstest::kTsdb;

// The queue under which the fixture starts the checker, sends it SYS_EXIT and picks out its log
// lines.
inline constexpr queues::queue_t kSnmp = 7;
// Shared by the snmpd configuration and by the nodes that Builder::node makes; the two must agree
// for snmpd to answer the checks.
inline const std::string kCommunity = "program-test-community";
inline const tql::id_t kRoot{0, 1};

// The type that goes with an enum property's value, as passed to enumeration().
inline constexpr uint32_t kSnmpTypeEnum = 0x10008;
inline constexpr uint32_t kSnmpVersionEnum = 0x10014;
inline constexpr uint32_t kStateActionEnum = 0x10002;

// ---- a scripted agent: every Get is answered from a table the test sets ----

inline std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& contents) {
    // Lengths below 128 take one octet. Longer ones are written as 82 and two octets, so 300
    // octets of contents get 82 01 2C; this form reaches up to 65535.
    std::vector<uint8_t> out{tag};
    const std::size_t n = contents.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// One element of a BER buffer at pos: its whole octets, pos moved past it.
// Empty when the buffer ends first.
inline std::vector<uint8_t> element(const std::vector<uint8_t>& b, std::size_t& pos,
                             std::size_t* contentStart = nullptr) {
    // The shortest element is a tag and a length octet. Even one without contents returns these
    // two, so an empty result can only mean failure, and pos is then left where it was.
    if (pos + 2 > b.size()) return {};
    std::size_t at = pos + 1;
    std::size_t n = b[at++];
    // With the high bit set, the low seven bits count the length octets that follow: 82 01 2C
    // gives k = 2 and n = 1 * 256 + 44 = 300.
    if (n & 0x80) {
        const std::size_t k = n & 0x7f;
        n = 0;
        for (std::size_t i = 0; i < k && at < b.size(); ++i) n = n << 8 | b[at++];
    }
    if (at + n > b.size()) return {};
    // Lets the caller step into a constructed element while pos already stands behind it. The
    // returned octets include tag and length, so they can be copied into a reply unchanged.
    if (contentStart != nullptr) *contentStart = at;
    std::vector<uint8_t> out(b.begin() + pos, b.begin() + at + n);
    pos = at + n;
    return out;
}

// Answers the Get requests that reach its port on 127.0.0.2: each asked OID
// with the INTEGER the test has set for it, noSuchObject for any other.
class ScriptedAgent {
  public:
    ScriptedAgent() {
        // The port is left at zero for bind, so the system picks a free one and parallel test
        // programs don't collide. getsockname then tells which it was.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Beside snmpd's node, under a name of its own.
        a.sin_addr.s_addr = htonl(0x7f000002);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        // The thread starts last, when the socket and the port are set; serve() uses fd_ from its
        // first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedAgent() {
        // The order is needed: the thread ends its loop on stop_, and only after the join is the
        // socket closed. Closing it earlier could leave the thread polling a descriptor number
        // that is already used for something else.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // The value every later Get of the encoded OID gets.
    void set(int32_t value) { value_ = value; }
    // Counts the requests for which a reply was sent; datagrams that were dropped as unreadable
    // are not included.
    int answered() const { return answered_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout lets the loop look at stop_ about every 20 ms even if no request
            // arrives, which bounds the wait in the destructor.
            if (::poll(&p, 1, 20) != 1) continue;
            // Larger than any UDP payload, so a request is never cut short.
            std::vector<uint8_t> b(65536);
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            b.resize(static_cast<std::size_t>(got));
            const std::vector<uint8_t> reply = answer(b);
            // An empty answer means that the datagram was not a readable Get. It gets no reply, so
            // the sender sees silence rather than an SNMP error.
            if (reply.empty()) continue;
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
            ++answered_;
        }
    }
    // Walks down the request with at, pduAt, listAt and bindAt, each the reading position inside
    // one nesting level, and then builds the reply from the inside out, because each tlv() needs
    // its finished contents to write the length.
    std::vector<uint8_t> answer(const std::vector<uint8_t>& b) const {
        std::size_t pos = 0, at = 0;
        if (element(b, pos, &at).empty()) return {};
        const std::vector<uint8_t> version = element(b, at);
        const std::vector<uint8_t> community = element(b, at);
        std::size_t pduAt = 0;
        // 0xA0 is the tag of a GetRequest. The bound is tested first, as at stands at the end of
        // the buffer when nothing follows the community.
        if (at >= b.size() || b[at] != 0xA0 || element(b, at, &pduAt).empty()) return {};
        const std::vector<uint8_t> requestId = element(b, pduAt);
        // These two calls step over the error status and error index, which carry no information
        // in a request.
        element(b, pduAt);
        element(b, pduAt);
        std::size_t listAt = 0;
        if (element(b, pduAt, &listAt).empty()) return {};
        std::vector<uint8_t> bindings;
        // The loop ends at the first element that no longer fits into the buffer. It thus relies
        // on the binding list being the last thing in the datagram.
        for (;;) {
            std::size_t bindAt = 0;
            if (element(b, listAt, &bindAt).empty()) break;
            const std::vector<uint8_t> name = element(b, bindAt);
            // The asked name is echoed as it came and is not looked up: every binding of the reply
            // gets the same current value.
            std::vector<uint8_t> binding = name;
            // Read once per binding, because the test may call set() from its own thread
            // meanwhile; otherwise the four octets could come from two different values. The
            // INTEGER always has four octets: 300 becomes 02 04 00 00 01 2C.
            const int32_t v = value_;
            binding.insert(binding.end(),
                           {0x02, 0x04, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            const std::vector<uint8_t> one = tlv(0x30, binding);
            bindings.insert(bindings.end(), one.begin(), one.end());
        }
        std::vector<uint8_t> pdu = requestId;
        // Two INTEGERs of zero, the error status and the error index: the reply reports success.
        pdu.insert(pdu.end(), {0x02, 0x01, 0x00, 0x02, 0x01, 0x00});
        const std::vector<uint8_t> list = tlv(0x30, bindings);
        pdu.insert(pdu.end(), list.begin(), list.end());
        // Version and community are returned as received, and the request identifier above
        // likewise, so that the asker can match the reply to its request.
        std::vector<uint8_t> message = version;
        message.insert(message.end(), community.begin(), community.end());
        const std::vector<uint8_t> response = tlv(0xA2, pdu);
        message.insert(message.end(), response.begin(), response.end());
        return tlv(0x30, message);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // The three atomics are what the test's thread and the serving thread share while both run.
    // The descriptor and the port are written before the thread starts and not changed afterwards.
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> value_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// ---- the world at the database ----

inline tql::property_ptr text(uint32_t id, const std::string& value) {
    return tql::property_string_t::create(id, value);
}
inline tql::property_ptr oid(uint32_t id, std::vector<uint32_t> numbers) {
    return tql::property_oid_t::create(id, std::move(numbers));
}
inline tql::property_ptr reference(uint32_t id, const tql::id_t& target) {
    return std::make_unique<tql::property_object_t>(id, tql::object_ref_t{target, {}});
}
inline tql::property_ptr enumeration(uint32_t id, uint32_t value, uint32_t type) {
    return std::make_unique<tql::property_enum_t>(id, value, type);
}

// What the database assigned to a new object, taken from its reply.
struct Created {
    tql::id_t id;
    tql::version_t version;
};

// Creates objects at the database as a sibling would.
class Builder {
  public:
    explicit Builder(FakeDaemon& d) : d_(d) {}

    // Waits for the database's reply, so an object exists before the next one can name it as
    // parent or target. A refusal is recorded as a test failure but doesn't stop the caller, which
    // then goes on with whatever identifier the reply held.
    Created create(const tql::id_t& parent, uint32_t class_, std::vector<tql::property_ptr> values) {
        dbms::Tql_Create_Data r;
        r.parent_id = parent;
        r.class_ = class_;
        for (auto& v : values) r.properties.push_back(std::move(v));
        // The first request carries 1001. The fixture counts its own requests from 5001, so the
        // two series stay apart for the builder's first 4000 objects.
        auto reply = d_.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial_, std::move(r));
        EXPECT_EQ(reply.status, 0) << (reply.details.empty() ? "" : reply.details.front().msg)
                                   << " creating class " << class_;
        return {reply.new_id, reply.new_version};
    }
    // The node is made directly below the root. Host and port say where the checker sends its
    // requests, so a test can point it at snmpd or at a ScriptedAgent.
    tql::id_t node(const std::string& host, uint16_t port, uint32_t version) {
        std::vector<tql::property_ptr> v;
        v.push_back(text(51, host));
        v.push_back(tql::property_uint_t::create(231, port));
        v.push_back(text(213, kCommunity));
        v.push_back(enumeration(226, version, kSnmpVersionEnum));
        return create(kRoot, classid::Node, std::move(v)).id;
    }
    tql::id_t mibObject(const std::string& name, std::vector<uint32_t> id, uint32_t type,
                        const std::map<int32_t, std::string>& values = {},
                        std::vector<uint32_t> containingTable = {}) {
        std::vector<tql::property_ptr> v;
        v.push_back(oid(600, std::move(id)));
        // Property 1801 is left out altogether when no table is given, rather than sent as an
        // empty identifier.
        if (!containingTable.empty()) v.push_back(oid(1801, std::move(containingTable)));
        v.push_back(text(51, name));
        v.push_back(enumeration(2500, type, kSnmpTypeEnum));
        const tql::id_t made = create(kRoot, classid::MibObject, std::move(v)).id;
        // Each pair of value and label becomes a MibTypeEnum child. They are created after the MIB
        // object because they need its identifier as their parent.
        for (const auto& [value, label] : values) {
            std::vector<tql::property_ptr> e;
            e.push_back(tql::property_int_t::create(2000, value));
            e.push_back(text(1700, label));
            create(made, classid::MibTypeEnum, std::move(e));
        }
        return made;
    }
    // The SNMP check group of a scalar (its MIB object names the instance) below the node's "snmpchecks".
    tql::id_t group(const tql::id_t& node, const tql::id_t& mib) {
        // The "snmpchecks" group is addressed by appending 2 to the node's identifier: for a node
        // 1.30 it is 1.30.2. It isn't created here, so it has to exist once the node does.
        tql::id_t snmpChecks = node;
        snmpChecks.push_back(2);
        std::vector<tql::property_ptr> v;
        v.push_back(reference(530, mib));
        v.push_back(oid(601, {}));
        v.push_back(text(1600, ""));
        return create(snmpChecks, classid::CheckGroup, std::move(v)).id;
    }
    tql::id_t check(const tql::id_t& group, const tql::id_t& mib,
                    std::vector<tql::property_ptr> more = {}) {
        std::vector<tql::property_ptr> v;
        v.push_back(reference(530, mib));
        v.push_back(tql::property_boolean_t::create(502, true));
        v.push_back(tql::property_uint_t::create(501, 1));
        // The extra properties follow the three fixed ones. A repeated 530, 502 or 501 is not
        // filtered out here, so it would be sent twice.
        for (auto& p : more) v.push_back(std::move(p));
        return create(group, classid::Check, std::move(v)).id;
    }

  private:
    // Held by reference: the daemon must outlive the builder.
    FakeDaemon& d_;
    int32_t serial_ = 1000;
};

// A database as the creation tool makes one, in dir.
inline int createdb(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child's input and output go to /dev/null, which keeps the tool from mixing its text
        // into the test's output or waiting for input.
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // execl returns only on failure, and the child then leaves with 127. It uses _exit so that
        // the test program's exit handlers and buffered output are not run a second time in the
        // child.
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f", "-n", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 128 stands for a tool that did not exit by itself, for instance one killed by a signal.
    // SetUp accepts zero only.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class ProgramFixture : public ::testing::Test {
  protected:
    // The database directory has to be filled and the configuration set before d.start(). A failed
    // ASSERT here skips the test's body, but TearDown still runs, so that must cope with a checker
    // that was never started.
    void SetUp() override {
        ASSERT_NE(agent.port(), 0) << agent.error();
        ASSERT_EQ(createdb(d.dir()), 0);
        d.config.log_mask = 0x80;
        // A scan logs every value it walks: a failed case shows the end of
        // the log and names the file with the whole (showProgramsLog).
        d.echoLogs = false;
        d.config.snmp_packet_spacing = 1000;
        d.config.snmp_timeout_initial = utime(0, 100000);
        d.config.snmp_timeout_max = utime(1, 0);
        d.config.snmp_max_retrans = 3;
        d.config.snmp_max_retrans_walk = 5;
        d.config.snmp_reconfig_delay = 15;
        d.config.max_snmp_table_entries = 500;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        // The log is written before the programs are stopped. A bad exit status found further down
        // is therefore not covered by it, and those checks print the program's stderr instead.
        if (HasFailure()) showProgramsLog();
        // count() is asked first because operator[] would add an entry for a checker that was
        // never started. One that has already ended is not sent SYS_EXIT.
        if (d.children.count(kSnmp) != 0 && !d.children[kSnmp].ended) {
            d.send(queues::event_of<queues::SYS_EXIT>(kSnmp, 0));
            EXPECT_EQ(d.exitCode(kSnmp), 0) << d.stderrText(kSnmp);
        }
        // The checker is stopped before the database, so it doesn't lose its peer while it is
        // still working.
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }

    // The programs' log of a failed case, as the daemon would write it: a
    // scan logs every value it walked, hundreds of thousands of lines for a
    // large tree, so the whole log goes to a file beside the test program
    // (one per case) and only its last lines to the output, which names the
    // file. (The lines are not printed as they come: d.echoLogs.)
    void showProgramsLog() {
        constexpr std::size_t kShown = 300;
        std::vector<std::string> lines;
        for (const skeleton::LogLine& l : d.logs)
            lines.push_back("[" + std::string(queues::queueName(l.from)) + "]: " + l.text);
        // Added last, so the checker's stderr is always within the part that is printed.
        lines.push_back("snmp stderr: " + d.stderrText(kSnmp));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Found through the running program's own path, so the place doesn't depend on the current
        // directory.
        const std::filesystem::path dir =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "snmp-logs";
        // With the error code, a directory that can't be made doesn't throw. Writing the file then
        // fails quietly, and the last lines are still printed below.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::filesystem::path file =
            dir / (std::string(info->test_suite_name()) + "." + info->name() + ".log");
        {
            // A new run of the same case replaces its former log. The enclosing block closes the
            // file before its name is printed.
            std::ofstream out(file, std::ios::trunc);
            for (const std::string& l : lines) out << l << '\n';
        }
        // The comparison comes first because the sizes are unsigned: 200 - 300 would wrap to a
        // huge number. With 1000 lines, from is 700 and the last 300 are shown.
        const std::size_t from = lines.size() > kShown ? lines.size() - kShown : 0;
        if (from > 0)
            std::fprintf(stderr, "... %zu earlier lines of the programs' log left out\n", from);
        for (std::size_t i = from; i < lines.size(); ++i)
            std::fprintf(stderr, "%s\n", lines[i].c_str());
        std::fprintf(stderr, "the programs' whole log (%zu lines): %s\n", lines.size(),
                     file.c_str());
    }

    void startSnmp() {
        d.spawn(kSnmp, std::string(KELVUN_BIN_DIR) + "/kelvun-snmp", {}, false);
        // Waits for the checker's INIT_OK or its end, whichever comes first, so a program that
        // dies at once fails the test without using up the waiting time.
        ASSERT_TRUE(d.runUntil([&] {
            for (const auto& r : d.recorded)
                if (r.from == kSnmp && r.what == "INIT_OK") return true;
            return d.children[kSnmp].ended;
        }));
        // Tells the two outcomes of the wait apart. Like the ASSERT above, it leaves only this
        // helper, so the test itself continues.
        ASSERT_FALSE(d.children[kSnmp].ended) << d.stderrText(kSnmp);
    }
    // Waits until the checker has logged the line count times.
    bool snmpLogged(const std::string& text, int count = 1) {
        // Lines are counted from the start of the log, not from the time of the call: to wait for
        // a second occurrence, pass a count of 2, as 1 is met by the earlier line. The text must
        // match the whole line.
        return d.runUntil([&] {
            int seen = 0;
            for (const std::string& l : d.textsFrom(kSnmp))
                if (l == text) ++seen;
            return seen >= count;
        }, 60);
    }
    // The TagRuleMatch objects below the group: the rules they name.
    std::vector<tql::id_t> matchedRules(const tql::id_t& group) {
        dbms::Tql_Select_Data r;
        r.root_ids = {group};
        auto top = std::make_unique<tql::select_node_t>();
        top->class_ = classid::CheckGroup;
        auto m = std::make_unique<tql::select_node_t>();
        m->class_ = classid::TagRuleMatch;
        // Property 3558 refers to the matched rule. It has to be asked for here, since the loop
        // below reads it from each child and passes over children without it.
        m->wanted_properties.insert(3558);
        top->next.emplace_back(std::move(m));
        // release() hands the pattern over to the deep_ptr; top is null from here on.
        r.pattern = deep_ptr<tql::select_node_t>(top.release());
        auto reply = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(r));
        EXPECT_EQ(reply.status, 0);
        std::vector<tql::id_t> rules;
        for (const auto& root : reply.res)
            for (const auto& child : root->children)
                if (const auto* p = dynamic_cast<const tql::property_object_t*>(child->findProperty(3558)))
                    rules.push_back(p->value.id);
        return rules;
    }

    // The object with the given properties; null when it is gone.
    std::unique_ptr<tql::select_result_t> getObject(const tql::id_t& id, uint32_t class_,
                                                    std::set<uint32_t> wanted) {
        dbms::Tql_Select_Data r;
        r.root_ids = {id};
        auto top = std::make_unique<tql::select_node_t>();
        top->class_ = class_;
        top->flags = 2;
        top->wanted_properties = std::move(wanted);
        r.pattern = deep_ptr<tql::select_node_t>(top.release());
        auto reply = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(r));
        // A refused request and an answer without exactly one object give null alike, so null
        // alone doesn't prove that the object was deleted.
        if (reply.status != 0 || reply.res.size() != 1) return nullptr;
        // Copied, because the reply and the objects in it are gone after the return.
        return std::make_unique<tql::select_result_t>(*reply.res.front());
    }
    // Gives 0xffffffff for a null object, a missing property and one that is not an enum. The
    // result of getObject() can thus be passed in directly and compared with an expected value.
    static uint32_t enumOf(const std::unique_ptr<tql::select_result_t>& object, uint32_t id) {
        if (!object) return 0xffffffff;
        const auto* p = dynamic_cast<const tql::property_enum_t*>(object->findProperty(id));
        return p == nullptr ? 0xffffffff : p->value;
    }
    // The node's "snmpchecks" group with every group and check below it.
    std::unique_ptr<tql::select_result_t> snmpChecks(const tql::id_t& node) {
        dbms::Tql_Select_Data r;
        r.root_ids = {node};
        // The pattern is built from the bottom up, since each level is moved into the one above
        // it: checks, groups, the "snmpchecks" group, the node. After the move the local pointer
        // is null, so a level must be complete before it is handed on.
        auto check = std::make_unique<tql::select_node_t>();
        check->class_ = classid::Check;
        check->wanted_properties = {502, 600};
        auto groups = std::make_unique<tql::select_node_t>();
        groups->class_ = classid::CheckGroup;
        groups->flags = 1;
        groups->wanted_properties = {600, 601, 1600};
        groups->next.emplace_back(std::move(check));
        auto snmpchecks = std::make_unique<tql::select_node_t>();
        snmpchecks->class_ = classid::CheckGroup;
        // Restricts the first level to the group whose property 52 is "snmpchecks"; a node's other
        // check groups don't appear in the result.
        snmpchecks->where.push_back(tql::condition_t{text(52, "snmpchecks"), tql::REL_EQ});
        snmpchecks->next.emplace_back(std::move(groups));
        auto top = std::make_unique<tql::select_node_t>();
        top->class_ = classid::Node;
        top->flags = 2;
        top->next.emplace_back(std::move(snmpchecks));
        r.pattern = deep_ptr<tql::select_node_t>(top.release());
        auto reply = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(r));
        // The sizes are tested from left to right, so front() is never called on an empty list.
        // Null also covers a node for which the condition matched no group.
        if (reply.status != 0 || reply.res.size() != 1 || reply.res.front()->children.size() != 1)
            return nullptr;
        // Returns a copy of the group, not of the node: its children are the groups, and their
        // children the checks.
        return std::make_unique<tql::select_result_t>(*reply.res.front()->children.front());
    }

    testsupport::SnmpdAgent agent{"rocommunity " + kCommunity + " 127.0.0.1\n"};
    FakeDaemon d;
    // Declared after d, to which it keeps a reference.
    Builder build{d};
    int32_t serial = 5000;
};

}  // namespace snmpprogram
