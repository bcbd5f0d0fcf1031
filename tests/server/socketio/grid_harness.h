// What the grid link tests share: a fixture that empties the process's
// grid tables around every test, the router's events the program sent, a
// database whose synchronous answers the test writes, and the decoding of
// what a peer received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "protocol/grid_protocol.h"
#include "protocol/gui_protocol.h"
#include "queues/messages.h"
#include "server/socketio/admission.h"
#include "server/socketio/grid_links.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/routing_table.h"
#include "server/socketio/station_table.h"
#include "tests/server/socketio/harness.h"

namespace gridtest {

// The events of one type the program sent, in order.
template <queues::event_t Type>
std::vector<const typename queues::message<Type>::data*> sent(sockettest::FakeParent& parent) {
    parent.collect();
    std::vector<const typename queues::message<Type>::data*> found;
    for (const auto& e : parent.events)
        if (e->type == Type)
            found.push_back(&static_cast<const queues::event_of<Type>&>(*e).payload);
    return found;
}

// The last link state reported for the link; -1 when none was.
inline int32_t lastReportedState(sockettest::FakeParent& parent, const tql::id_t& link) {
    int32_t state = -1;
    for (const auto* change : sent<queues::GRIDLINKSTATUSCHANGE>(parent))
        if (change->linkconfig == link) state = change->state;
    return state;
}

// A database that answers selects with the test's function and records
// the updates it was asked for.
struct FakeDatabase {
    std::function<tql::select_result_list(const dbms::Tql_Select_Data&)> answer;
    std::vector<dbms::Tql_Update_Data> updates;
    int32_t updateStatus = 0;

    tqlutil::dbms_link link() {
        tqlutil::dbms_link l;
        l.select = [this](const dbms::Tql_Select_Data& r) {
            dbms::Return_Tql_Select_Data reply;
            if (answer) reply.res = answer(r);
            return reply;
        };
        l.update = [this](const dbms::Tql_Update_Data& r) {
            updates.push_back(r);
            dbms::Return_Tql_Update_Data reply;
            reply.status = updateStatus;
            return reply;
        };
        return l;
    }
};

// The first whole client-protocol message of the octets, or null.
inline std::unique_ptr<protocol::BerValue> decodeReceived(const std::vector<uint8_t>& octets) {
    static const protocol::guiProtocol factory;
    return protocol::decodeGridMessage(
        std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()), factory);
}

// The station's own GridConfig as the frame keeps it.
inline void setLocalGid(uint32_t gid) {
    auto object = std::make_unique<tql::select_result_t>();
    object->class_ = 51;
    object->properties[3400] = tql::property_gid_t::create(3400, gid);
    socketio::gridConfiguration() = std::move(object);
}

// A number of exactly that many bits: a modulus of that length.
inline security::BigNum modulus(unsigned bits, uint32_t low) {
    security::BigNum n(1);
    n <<= bits - 1;
    return n + security::BigNum(low);
}

inline void addBignum(tql::select_result_t& o, uint32_t id, const security::BigNum& value) {
    o.properties[id] = tql::property_bignum_t::create(id, value);
}

// The root domain with the GridConfig and its children, as the grid
// selects return them.
inline tql::select_result_list underRoot(std::unique_ptr<tql::select_result_t> config) {
    auto root = std::make_unique<tql::select_result_t>();
    root->class_ = classid::Domain;
    root->id = tql::id_t{0, 1};
    root->children.emplace_back(std::move(config));
    tql::select_result_list list;
    list.emplace_back(std::move(root));
    return list;
}

class GridFixture : public ::testing::Test {
  protected:
    GridFixture() { socketio::clearGridProtocolShutDown(); }
    void TearDown() override {
        sockettest::endAllStates();
        socketio::linkTable().clear();
        socketio::routingTable().clear();
        socketio::stationTable().clear();
        socketio::gridConfiguration().reset();
        socketio::setGridDatabase(std::nullopt);
    }
    sockettest::FakeParent parent;
    sockettest::Settings settings;
    FakeDatabase database;
};

}  // namespace gridtest
