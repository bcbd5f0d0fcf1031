// The satellite's tables driven in the test process: an Environment that
// keeps what the satellite sends and logs, runs on the test's clock, and
// answers the database dialogs from a small object table of the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/timed_callbacks.h"
#include "queues/messages.h"
#include "server/grid/gridsat/satellite.h"
#include "server/grid/gridsat/sync.h"
#include "tql/grid_objects.h"
#include "tql/grpc_call.h"

namespace gridsattest {

using gridsat::NodeId;

// A mount-point object of the subscription.
struct MountObject {
    tql::id_t id;
    std::string name;
    uint32_t gid = 0;
    std::string path;
};

inline std::unique_ptr<tql::select_result_t> mountNode(const MountObject& m) {
    auto node = std::make_unique<tql::select_result_t>();
    node->class_ = gridsat::cls::mountPoint;
    node->id = m.id;
    node->version = tql::version_t{1, 1};
    node->properties[gridsat::prop::name] =
        tql::property_ptr(std::make_unique<tql::property_string_t>(gridsat::prop::name, m.name));
    node->properties[gridsat::prop::gid] =
        tql::property_ptr(std::make_unique<tql::property_gid_t>(gridsat::prop::gid, m.gid));
    node->properties[gridsat::prop::exportPath] = tql::property_ptr(
        std::make_unique<tql::property_string_t>(gridsat::prop::exportPath, m.path));
    return node;
}

inline std::unique_ptr<tql::select_result_t> rootDomain() {
    auto root = std::make_unique<tql::select_result_t>();
    root->class_ = gridsat::cls::domain;
    root->id = tql::id_t{0, 1};
    return root;
}

class FakeEnvironment : public gridsat::Environment {
  public:
    FakeEnvironment() {
        link.select = [this](const dbms::Tql_Select_Data& s) { return select(s); };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            updates.push_back(u);
            dbms::Return_Tql_Update_Data r;
            r.status = updateStatus.empty() ? 0 : updateStatus.front();
            if (!updateStatus.empty()) updateStatus.erase(updateStatus.begin());
            auto it = objects.find(u.id);
            if (r.status == 0 && it != objects.end()) {
                for (const auto& p : u.properties) it->second.properties[p->name] = p;
                it->second.version.second += 1;
            }
            return r;
        };
        link.create = [](const dbms::Tql_Create_Data&) { return dbms::Return_Tql_Create_Data{}; };
        link.deleteObject = [](const dbms::Tql_Delete_Data&) {
            return dbms::Return_Tql_Delete_Data{};
        };
    }

    void send(const queues::event& e) override { sent.push_back(e.clone()); }
    void log(const std::string& text, uint32_t) override { logs.push_back(text); }
    uint32_t debugLogMask() const override { return mask; }
    int32_t nextSerial() override { return ++serial; }
    utime now() const override { return clock; }
    tqlutil::dbms_link& database() override { return link; }
    dbms::Return_MasterID_Data getFirstMasterId(const tql::id_t& mount) override {
        return masterIdAfter(mount, nullptr);
    }
    dbms::Return_MasterID_Data getNextMasterId(const dbms::Get_Next_MasterID_Data& r) override {
        return masterIdAfter(r.mountpoint_id, &r.master_id);
    }
    dbms::Return_Deleted_Data getDeletedMasterId(const dbms::Get_Deleted_MasterId_Data&) override {
        return {};
    }
    dbms::Return_TSDB_Truncate_Old_Data_Data truncateOldTsdbData(
        const dbms::TSDB_Truncate_Old_Data_Data& r) override {
        truncations.push_back(r);
        return {};
    }
    std::vector<dbms::TSDB_Truncate_Old_Data_Data> truncations;
    dbms::Return_TSDB_Get_Data_Data tsdbGetData(const dbms::TSDB_Get_Data_Data& r) override {
        tsdbReads.push_back(r);
        auto it = series.find(r.id);
        return it == series.end() ? dbms::Return_TSDB_Get_Data_Data{} : it->second;
    }
    dbms::Return_ID_Data getTrace(const tql::id_t& id) override {
        dbms::Return_ID_Data r;
        auto it = traces.find(id);
        if (it != traces.end())
            for (const tql::id_t& step : it->second) r.id_trace.push_back(dbms::trace_entry_t{step, 0});
        return r;
    }
    void forget(int32_t serial_) override { forgotten.push_back(serial_); }
    void initiateShutdown() override { shutdown = true; }

    // The mirrors of the master-id walk: {mount, local id, master id},
    // whatever their order; the walk answers in master-id order.
    struct Mirror {
        tql::id_t mount;
        tql::id_t id;
        tql::id_t masterId;
    };
    std::vector<Mirror> mirrors;
    int masterIdDialogs = 0;
    // Without mirrors given, the walk answers from the objects that carry a
    // masterId, all below this mount point.
    tql::id_t objectsMount;
    std::set<tql::id_t> locallyModified;
    uint32_t mask = 0;

    // Stations with a configuration object (for the station log).
    std::set<uint32_t> stations;
    std::vector<int32_t> updateStatus;
    // Objects the selects of one object find, by identifier.
    std::map<tql::id_t, tql::select_result_t> objects;
    // Time series by object, and object traces from the root.
    std::map<tql::id_t, dbms::Return_TSDB_Get_Data_Data> series;
    std::vector<dbms::TSDB_Get_Data_Data> tsdbReads;
    std::map<tql::id_t, std::vector<tql::id_t>> traces;
    int selects = 0;

    std::vector<std::unique_ptr<queues::event>> sent;
    std::vector<std::string> logs;
    std::vector<dbms::Tql_Update_Data> updates;
    std::vector<int32_t> forgotten;
    int32_t serial = 100;
    utime clock{1700000000, 0};
    bool shutdown = false;
    tqlutil::dbms_link link;

    bool hasLog(const std::string& text) const {
        for (const std::string& l : logs)
            if (l == text) return true;
        return false;
    }
    int countLog(const std::string& text) const {
        int n = 0;
        for (const std::string& l : logs) n += l == text;
        return n;
    }
    std::vector<std::string> incidents() const {
        std::vector<std::string> out;
        for (const auto& e : sent)
            if (e->type == queues::PUT_INCIDENTLOG)
                out.push_back(
                    static_cast<const queues::event_of<queues::PUT_INCIDENTLOG>&>(*e).payload.text);
        return out;
    }
    // The grid calls of one procedure, in order.
    std::vector<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>*> calls(uint16_t procedure) {
        std::vector<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>*> out;
        for (const auto& e : sent)
            if (e->type == queues::RPC_CLIENTCALLREQUEST) {
                auto* c = static_cast<const queues::event_of<queues::RPC_CLIENTCALLREQUEST>*>(
                    e.get());
                if (c->payload.function_number == procedure) out.push_back(c);
            }
        return out;
    }
    template <typename A>
    static std::unique_ptr<A> argumentsOf(const queues::event_of<queues::RPC_CLIENTCALLREQUEST>& c) {
        std::unique_ptr<protocol::BerValue> v = grpc::parseRpcValue(c.payload.args);
        auto* a = dynamic_cast<A*>(v.get());
        if (a == nullptr) return nullptr;
        v.release();
        return std::unique_ptr<A>(a);
    }

  private:
    dbms::Return_MasterID_Data objectMirrorAfter(const tql::id_t& mount, const tql::id_t* after) {
        const tql::select_result_t* best = nullptr;
        tql::id_t bestMid;
        for (const auto& [id, o] : objects) {
            const tql::property_t* m = o.findProperty(gridsat::prop::masterId);
            if (m == nullptr || m->is_null) continue;
            tql::object_ref_t ref;
            m->getObject(ref);
            if (after != nullptr && !(*after < ref.id)) continue;
            if (best == nullptr || ref.id < bestMid) {
                best = &o;
                bestMid = ref.id;
            }
        }
        dbms::Return_MasterID_Data r;
        if (best == nullptr) return r;
        if (mount != objectsMount) {
            r.skip_this = true;
            r.master_id = bestMid;
            return r;
        }
        r.id = best->id;
        r.master_id = bestMid;
        auto versionOf = [&](uint32_t p) {
            auto* v = dynamic_cast<const tql::property_version_t*>(best->findProperty(p));
            return v == nullptr ? tql::version_t{} : v->value;
        };
        auto buildOf = [&](uint32_t p) {
            auto* v = dynamic_cast<const tql::property_uint_t*>(best->findProperty(p));
            return v == nullptr ? 0u : v->value;
        };
        r.obj_ver = best->version;
        r.master_ver = versionOf(gridsat::prop::masterVersion);
        r.master_build = buildOf(gridsat::prop::masterBuild);
        r.slave_build = buildOf(gridsat::prop::slaveBuild);
        r.locally_modified = locallyModified.count(best->id) != 0;
        return r;
    }

    dbms::Return_Tql_Select_Data select(const dbms::Tql_Select_Data& s) {
        dbms::Return_Tql_Select_Data r;
        const tql::select_node_t& p = *s.pattern;
        if (p.class_ == gridsat::cls::domain && !p.next.empty() &&
            p.next[0]->class_ == gridsat::cls::gridConfig) {
            const tql::select_node_t& station = *p.next[0]->next[0];
            auto* value = dynamic_cast<const tql::property_gid_t*>(station.where[0].prop.get());
            const uint32_t gid = value == nullptr ? 0 : value->value;
            if (stations.count(gid) == 0) return r;
            auto root = rootDomain();
            auto config = std::make_unique<tql::select_result_t>();
            config->class_ = gridsat::cls::gridConfig;
            config->id = tql::id_t{0, 5};
            auto object = std::make_unique<tql::select_result_t>();
            object->class_ = gridsat::cls::gridStationConfig;
            object->id = tql::id_t{9, gid};
            config->children.emplace_back(std::move(object));
            root->children.emplace_back(std::move(config));
            r.res.emplace_back(std::move(root));
            return r;
        }
        ++selects;
        if (p.class_ == gridsat::cls::mountPoint && !p.next.empty()) {
            // The mirror of a master id below the mount point.
            const tql::select_node_t& mirror = *p.next[0]->next[0];
            tql::object_ref_t wanted;
            mirror.where[0].prop->getObject(wanted);
            for (const auto& [id, object] : objects) {
                const tql::property_t* m = object.findProperty(gridsat::prop::masterId);
                tql::object_ref_t ref;
                if (m == nullptr || m->is_null) continue;
                m->getObject(ref);
                if (ref.id != wanted.id) continue;
                auto top = std::make_unique<tql::select_result_t>();
                top->class_ = gridsat::cls::mountPoint;
                top->id = s.root_ids.front();
                top->children.emplace_back(std::make_unique<tql::select_result_t>(object));
                r.res.emplace_back(std::move(top));
                return r;
            }
            return r;
        }
        auto it = objects.find(s.root_ids.front());
        if (it != objects.end()) {
            r.res.emplace_back(std::make_unique<tql::select_result_t>(it->second));
            return r;
        }
        if (p.class_ == gridsat::cls::mountPoint) {
            auto object = std::make_unique<tql::select_result_t>();
            object->class_ = gridsat::cls::mountPoint;
            object->id = s.root_ids.front();
            object->version = tql::version_t{1, 1};
            r.res.emplace_back(std::move(object));
        }
        return r;
    }

    dbms::Return_MasterID_Data masterIdAfter(const tql::id_t& mount, const tql::id_t* after) {
        ++masterIdDialogs;
        if (!objectsMount.empty()) return objectMirrorAfter(mount, after);
        const Mirror* best = nullptr;
        for (const Mirror& m : mirrors)
            if ((after == nullptr || *after < m.masterId) &&
                (best == nullptr || m.masterId < best->masterId))
                best = &m;
        dbms::Return_MasterID_Data r;
        if (best == nullptr) return r;
        // The first mirror of that master id below the mount, else a skip.
        for (const Mirror& m : mirrors)
            if (m.masterId == best->masterId && m.mount == mount) {
                r.id = m.id;
                r.master_id = m.masterId;
                return r;
            }
        r.skip_this = true;
        r.master_id = best->masterId;
        return r;
    }
};

// Encoded grid results as kelvun-socketio hands them back.
template <typename R>
queues::event_of<queues::RPC_CLIENTCALLREPLY> replyEvent(int32_t handle, const R& result) {
    socketio::RPC_ClientCallReply_Data data;
    data.retval = grpc::encode(result);
    return queues::event_of<queues::RPC_CLIENTCALLREPLY>(gridsat::kSatelliteQueue, handle, data);
}

inline protocol::RPCRET_getRoot getRootSuccess(const std::string& root) {
    protocol::RPCRET_getRoot r;
    auto s = std::make_unique<protocol::GetRootSuccess>();
    s->rootId = root;
    r.result.reset(s.release());
    return r;
}

inline protocol::RPCRET_getRoot getRootFailure(int32_t error) {
    protocol::RPCRET_getRoot r;
    auto f = std::make_unique<protocol::GetRootFailure>();
    f->error = error;
    r.result.reset(f.release());
    return r;
}

// A Satellite over the fake environment, with the process-wide tables
// fresh.
class SatelliteFixture : public ::testing::Test {
  protected:
    SatelliteFixture() {
        io::clearTimedCallbacks();
        grpc::continuationTable().clear();
        gridobj::clearStationVersions();
        config.satellite_tsdb_async = 32;
        satellite = std::make_unique<gridsat::Satellite>(env, config);
        satellite->start({5, 6});
    }
    ~SatelliteFixture() override {
        satellite.reset();
        io::clearTimedCallbacks();
        grpc::continuationTable().clear();
        gridobj::clearStationVersions();
    }

    void handle(queues::event& e) {
        try {
            satellite->handleEvent(e);
            satellite->processDeadSyncs();
        } catch (const error::Exception& x) {
            ADD_FAILURE() << "raised: " << x.text();
        }
    }
    void handle(queues::event&& e) { handle(e); }

    // The subscription's full result with these mount points.
    void publish(const std::vector<MountObject>& mounts) {
        auto root = rootDomain();
        for (const MountObject& m : mounts) root->children.emplace_back(mountNode(m));
        queues::event_of<queues::RETURN_TQL_SELECT> e(0, satellite->mountSelectionSerial());
        e.payload.res.emplace_back(std::move(root));
        handle(e);
    }
    // A changed mount point object.
    void patch(const MountObject& m) {
        auto chain = rootDomain();
        chain->children.emplace_back(mountNode(m));
        queues::event_of<queues::RETURN_TQL_SELECT_PATCH> e(0, satellite->mountSelectionSerial());
        e.payload.id = m.id;
        e.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
        handle(e);
    }
    void epsec(uint32_t gid, bool confirmed, uint32_t major = 4) {
        handle(queues::event_of<queues::EPSECCHANGENOTIFICATION>(
            0, 0, router::EpsecChangeNotification_Data{confirmed, gid, major, 0, 0, 5153}));
    }
    gridsat::MountPoint& mount(const tql::id_t& id) { return *satellite->mountPoints.at(id); }

    FakeEnvironment env;
    control::Server_Configuration_Fields config;
    std::unique_ptr<gridsat::Satellite> satellite;
};

}  // namespace gridsattest
