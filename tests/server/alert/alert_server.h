// The real kelvun-alert beside the real kelvun-dbms, with the caller in the
// daemon's place, and an SMTP sink on loopback (python3-aiosmtpd) that it
// mails through: the set-up that the alert server's database tests and its
// delivery benchmark share. Failed requests throw, so that a benchmark can
// use it as well as a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/utime.h"
#include "server/alert/job_store.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/scratch.h"
#include "tql/property_helpers.h"

namespace alerttest {

inline constexpr queues::queue_t kAlert = 6;
inline constexpr uint32_t kName = 51;
inline constexpr uint32_t kStatus = 800;
inline const tql::id_t kRoot{0, 1};

inline std::string details(const tql::message_list& m) {
    std::string out;
    for (const tql::message_t& x : m) out += x.msg + "; ";
    return out;
}

struct AlertServer {
    // The database server up on an empty database; kelvun-alert is started
    // by startAlert once the objects it should find are made.
    AlertServer() {
        dbmstest::createEmptyDatabase(d.dbPath());
        d.config.alert_defer_at_boot = 0;
        d.config.mail_server = "";
        d.config.log_mask = 0x40;
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms: " + d.stderrText());
    }

    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        dbms::Tql_Create_Data c;
        c.parent_id = parent;
        c.class_ = class_;
        c.properties = std::move(v);
        auto r = d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, std::move(c));
        if (r.status != 0)
            throw std::runtime_error("create of " + tql::className(class_) + ": " +
                                     details(r.details));
        return r.new_id;
    }
    std::unique_ptr<tql::select_result_t> fetch(const tql::id_t& id, uint32_t class_) {
        dbms::Tql_Select_Data s;
        s.root_ids = {id};
        s.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(class_, 2));
        auto r = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        if (r.res.empty() || !r.res.front()) return nullptr;
        return std::make_unique<tql::select_result_t>(*r.res.front());
    }
    // Every object of class_ right below the root.
    std::vector<tql::select_result_t> below(const tql::id_t& root, uint32_t class_) {
        dbms::Tql_Select_Data s;
        s.root_ids = {root};
        auto any = tql::select_node_t::create(classid::Dot, 0);
        any->addNext(tql::select_node_t::create(class_, 2));
        s.pattern = deep_ptr<tql::select_node_t>(std::move(any));
        auto r = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        std::vector<tql::select_result_t> out;
        if (!r.res.empty() && r.res.front())
            for (const auto& c : r.res.front()->children) out.push_back(*c);
        return out;
    }
    std::vector<tql::select_result_t> jobs() { return below(kRoot, classid::NotificationJob); }

    tql::id_t makeUser(const std::string& name) {
        tql::property_vector u;
        appendStringProperty(u, kName, name);
        appendStringProperty(u, 900, name);
        appendStringProperty(u, 901, "secret");
        return create(kRoot, classid::User, std::move(u));
    }
    // A path of the user's; method 4 is a plain-text mail.
    tql::id_t makePath(const tql::id_t& owner, uint32_t method, const std::string& destination,
                       const std::string& label, tql::property_vector more = {}) {
        tql::property_vector p = std::move(more);
        addEnumProperty(p, alert::prop::method, method, alert::kPathTypeEnum);
        appendStringProperty(p, 1201, destination);
        appendStringProperty(p, 2100, label);
        return create(owner, classid::AlertPath, std::move(p));
    }
    tql::id_t makeNode(const std::string& name) {
        tql::property_vector n;
        appendStringProperty(n, kName, name);
        return create(kRoot, classid::Node, std::move(n));
    }
    // A status job of the node itself on the path, due at due; the job
    // carries the node's own status, so that it is not stale when it goes
    // out.
    tql::id_t statusJob(const tql::id_t& onPath, uint32_t method, const tql::id_t& node,
                        int64_t due) {
        tql::property_vector v;
        tql::object_ref_t ref;
        ref.id = onPath;
        addObjectProperty(v, alert::prop::path, ref);
        addEnumProperty(v, alert::prop::method, method, alert::kPathTypeEnum);
        addEnumProperty(v, alert::prop::alertNotifyJobType, alert::kStatusJob, alert::kJobTypeEnum);
        ref.id = node;
        addObjectProperty(v, alert::prop::alertNotifyObject, ref);
        addObjectProperty(v, alert::prop::alertNotifyNode, ref);
        addEnumProperty(v, kStatus, 0, 0x10005);
        addDateProperty(v, alert::prop::transmissionDue, due);
        v.emplace_back(tql::property_uint_t::create(alert::prop::workerNode, 0));
        return create(kRoot, classid::NotificationJob, std::move(v));
    }

    // Starts kelvun-alert; false when it ended before it reported itself
    // up.
    bool startAlert() {
        d.spawn(kAlert, std::string(KELVUN_BIN_DIR) + "/kelvun-alert", {}, false);
        return d.runUntil([&] {
            for (const dbmstest::Recorded& r : d.recorded)
                if (r.from == kAlert && r.what == "INIT_OK") return true;
            return d.children[kAlert].ended;
        }) && !d.children[kAlert].ended;
    }
    bool alertLog(const std::string& prefix, int seconds = 30) {
        return d.runUntil(
                   [&] { return d.logFrom(kAlert, prefix) != nullptr || d.children[kAlert].ended; },
                   seconds) &&
               d.logFrom(kAlert, prefix) != nullptr;
    }
    size_t alertLogCount(const std::string& prefix) const {
        size_t n = 0;
        for (const skeleton::LogLine& l : d.logs)
            if (l.from == kAlert && l.text.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    // An SMTP sink on loopback that stores what it accepts in sinkDir as
    // 1.eml, 2.eml, ... and refuses recipients whose address starts with
    // "refused"; the alert server mails through it.
    bool startSink() {
        sinkDir = testsupport::scratchDirectory("alert-dbms-sink");
        sink = std::make_unique<netchecktest::ServiceProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(KELVUN_SOURCE_DIR) + "/tests/render/email/mail_sink.py",
            sinkDir});
        const uint16_t port = netchecktest::trailingPort(sink->waitForLine("listening on port"));
        if (port == 0) return false;
        d.config.mail_server = "127.0.0.1:" + std::to_string(port);
        d.config.mail_from = "kelvun@example.org";
        return true;
    }
    std::string sunkMail(int n) const {
        std::ifstream in(sinkDir + "/" + std::to_string(n) + ".eml", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int sunkMails() const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(sinkDir))
            if (e.path().extension() == ".eml") ++n;
        return n;
    }

    dbmstest::FakeDaemon d;
    std::unique_ptr<netchecktest::ServiceProcess> sink;
    std::string sinkDir;
    int32_t serial = 0;
};

}  // namespace alerttest
