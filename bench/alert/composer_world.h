// What the composer benchmarks share: the real kelvun-dbms and kelvun-tsdb
// on empty stores, an in-process composer on them, and a fixture tree of
// Customers > Site1 with the node web01.example.com, its agent checks in
// disk > usage, each with limits and a stored series, and the user anna
// with one alert path.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/units.h"
#include "common/utime.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alertbench {

namespace cp = alert::cprop;

// The intervals stored in one check's series.
using Samples = std::function<std::vector<std::unique_ptr<tsdb::data_interval_continuous_t>>()>;

// The benchmarks derive from this and pass the number of checks, the samples and the properties of
// the path. The functions set in link and composer capture this, so the object has to stay where
// it was built; the benchmarks keep it as a function's static.
struct ComposerWorld {
    dbmstest::FakeDaemon d;
    int32_t serial = 0;
    tqlutil::dbms_link link;
    std::unique_ptr<alert::Composer> composer;
    tql::id_t node, path;
    std::vector<tql::id_t> checks;

    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        return tqlutil::create(parent, class_, v, 0, link).new_id;
    }
    tql::id_t named(const tql::id_t& parent, uint32_t class_, const std::string& name,
                    tql::property_vector v = {}) {
        appendStringProperty(v, cp::name, name);
        return create(parent, class_, std::move(v));
    }
    // The same string becomes the agent id and, through named(), the name.
    tql::id_t agent(const tql::id_t& parent, uint32_t class_, const std::string& name,
                    tql::property_vector v = {}) {
        appendStringProperty(v, cp::agentId, name);
        return named(parent, class_, name, std::move(v));
    }

    // count checks whose series hold samples(); the path of the user has
    // the properties given.
    ComposerWorld(int count, const Samples& samples, tql::property_vector pathProperties) {
        setLogMask(0);
        // Both stores and all settings have to be ready before d.start(). The time series store is
        // created at the path that d.config already holds.
        dbmstest::createEmptyDatabase(d.dbPath(), 4096, 4);
        d.config.log_mask = 0;
        d.tsdbProgram = "kelvun-tsdb";
        tsdb::createEmptyStore(d.config.dbms_tsdb_file_path, {1024, 2, 64}, 0x5eed);
        d.config.tsdb_buffer_entries = 64;
        d.config.tsdb_buffer_write_min = 16;
        d.config.tsdb_buffer_age_max = 600;
        d.config.tsdb_buffer_flush_batch = 8;
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms did not start");
        // Every request, including those of the composer below, takes its number from the one
        // serial. deleteObject is not set here, so this link serves selects, creates and updates.
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            return d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, u);
        };
        // Made after the link's functions are set, so that the composer receives a link that
        // works.
        composer = std::make_unique<alert::Composer>(link);
        // latest and getData make real round trips through kelvun-dbms. The benchmarks call the
        // same two functions for their bare requests, so both sides of a comparison take the same
        // way.
        composer->latest = [this](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD,
                             queues::TSDB_GET_LATEST_DATA_RECORD>(++serial, r);
        };
        composer->version = "v.bench";
        composer->getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial, r);
        };
        composer->webinterfaceUrl = "http://kv/index.cgi";

        const tql::id_t root = tql::rootDomainId();
        const tql::id_t customers = named(root, classid::Domain, "Customers");
        const tql::id_t site = named(customers, classid::Domain, "Site1");
        tql::property_vector n;
        appendStringProperty(n, cp::label, "web01");
        n.emplace_back(tql::property_uint_t::create(cp::checkinFrequency, 60));
        node = named(site, classid::Node, "web01.example.com", std::move(n));
        // The agent checks of the node sit in its "agentchecks" group.
        auto groups = tql::select_node_t::create(classid::Node, 0);
        groups->addNext(
            tql::select_node_t::createWithProperties(classid::CheckGroup, {cp::siblingName}, 0));
        // The group is not created here but looked up among the check groups found below the new
        // node, so the node has to be made first. agentGroup stays empty if none has that sibling
        // name.
        auto found = tqlutil::selectOne(node, std::move(groups), 0, link);
        tql::id_t agentGroup;
        if (found)
            for (const auto& g : found->children)
                if (alert::stringOr(*g, cp::siblingName) == "agentchecks") agentGroup = g->id;
        const tql::id_t outer = agent(agentGroup, classid::CheckGroup, "disk");
        const tql::id_t inner = agent(outer, classid::CheckGroup, "usage");
        // The unit is the same for all checks, so its blob is made once and copied into each.
        const std::string unit = units::Unit("%").toBlob();
        for (int c = 0; c < count; ++c) {
            tql::property_vector v;
            v.emplace_back(std::make_unique<tql::property_enum_t>(cp::checkType, 0, 0x10012));
            v.emplace_back(
                tql::property_blob_t::create(cp::unit, tql::blob_t(unit.begin(), unit.end())));
            addBooleanProperty(v, cp::active, true);
            checks.push_back(
                agent(inner, classid::Check, "check" + std::to_string(c), std::move(v)));
            // The limits go in by a separate update, which needs the object's current version; the
            // create returned just the id, so the check is read back first.
            auto made = tqlutil::getObject(checks.back(), classid::Check, link);
            if (!made) throw std::runtime_error("check not made");
            tql::property_vector limits;
            // A value of 95, as the SMS benchmark stores, is above the first limit and below the
            // second. The graph benchmark's values run from 50 to 99 and so do not exceed the
            // second either.
            limits.emplace_back(tql::property_real_t::create(cp::warnIfAbove, 90));
            limits.emplace_back(tql::property_real_t::create(cp::alertIfAbove, 99));
            tqlutil::update(checks.back(), made->version, limits, 0, link);
            // Sent as an event of its own, since the link has no function for it. serial must not
            // move between this line and the reply, which is fetched by the same number.
            queues::event_of<queues::TSDB_PUT_DATA> put(dbmstest::kDbms, ++serial);
            put.payload.id = checks.back();
            put.payload.index_property = cp::tsdbIndex;
            put.payload.data_type = 5;
            // samples() is called anew for each check because its intervals are moved into the
            // event. Samples that start from the current time are therefore dated per check.
            for (auto& i : samples()) put.payload.data.emplace_back(std::move(i));
            d.send(put);
            // Waiting for each reply means that every series has been acknowledged by the time the
            // constructor returns, so the benchmarks can read at once.
            if (d.reply<queues::RETURN_TSDB_PUT_DATA>(serial).status != 0)
                throw std::runtime_error("series not stored");
        }
        // The user belongs to Customers, the domain above the node's site, and the alert path is a
        // child of the user.
        tql::property_vector u;
        appendStringProperty(u, 900, "Anna");
        appendStringProperty(u, 901, "secret");
        const tql::id_t user = named(customers, classid::User, "anna", std::move(u));
        path = create(user, classid::AlertPath, std::move(pathProperties));
        // count has to be at least 1: back() needs an element, and checkOf() divides by the number
        // of checks. With 50 checks, message 120 goes to check 20.
        if (path.empty() || checks.back().empty()) throw std::runtime_error("objects not made");
    }

    // The check of message k, round the checks.
    const tql::id_t& checkOf(int k) const { return checks[static_cast<size_t>(k) % checks.size()]; }
};

}  // namespace alertbench
