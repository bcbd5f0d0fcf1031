// The decisions' surroundings for tests: the configuration and node copies
// filled by the test, a job store, a database in memory and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "server/alert/status_jobs.h"
#include "tests/server/alert/store_fixtures.h"

namespace alerttest {

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr uint32_t kMembers = 1300;
inline constexpr uint32_t kStatusProperty = 800;

inline Tree alertGroup(const tql::id_t& id, const std::vector<tql::id_t>& members) {
    Tree g = object(classid::AlertGroup, id);
    tql::object_set_t refs;
    for (const tql::id_t& m : members) {
        tql::object_ref_t ref;
        ref.id = m;
        refs.insert(ref);
    }
    set(*g, tql::property_object_set_t::create(kMembers, refs));
    return g;
}

inline void setBool(tql::select_result_t& o, uint32_t property, bool value) {
    set(o, tql::property_boolean_t::create(property, value));
}

inline void setUint(tql::select_result_t& o, uint32_t property, uint32_t value) {
    set(o, tql::property_uint_t::create(property, value));
}

inline void setEnum(tql::select_result_t& o, uint32_t property, uint32_t value, uint32_t type) {
    set(o, std::make_unique<tql::property_enum_t>(property, value, type));
}

inline Tree pathObject(const tql::id_t& id, uint32_t method = 4) {
    Tree p = object(classid::AlertPath, id);
    setEnum(*p, alert::prop::method, method, alert::kPathTypeEnum);
    return p;
}

class DecisionsTest : public ::testing::Test {
  protected:
    DecisionsTest()
        : jobs([](alert::Channel) { return true; }),
          nodes(conf, nullptr),
          link(db.link()),
          d(link, jobs, conf, nodes) {
        conf.setInResponse(31);
        nodes.setInResponse(32);
        d.clock = [] { return kNow; };
        d.loopStart = kNow - 3600;
        d.send = [this](const queues::event& e) { sent.push_back(e.clone()); };
    }

    // The configuration copy: the groups and the paths (under one user).
    void configure(std::vector<Tree> groups, std::vector<Tree> paths) {
        Tree root = rootDomain();
        for (Tree& g : groups) add(*root, std::move(g));
        tql::select_result_t& user = add(*root, object(classid::User, {8, 1}));
        for (Tree& p : paths) add(user, std::move(p));
        sendSelect(conf, std::move(root));
    }

    std::vector<const tql::select_result_t*> jobsMade() const {
        std::vector<const tql::select_result_t*> out;
        for (const auto& [id, o] : db.objects)
            if (o.class_ == classid::NotificationJob) out.push_back(&o);
        return out;
    }

    LogCapture log;
    MemoryDatabase db;
    alert::JobsSubscriber jobs;
    alert::AlertConfSubscriber conf;
    alert::NodeCheckSubscriber nodes;
    tqlutil::dbms_link link;
    alert::Decisions d;
    std::vector<std::unique_ptr<queues::event>> sent;
};

}  // namespace alerttest
