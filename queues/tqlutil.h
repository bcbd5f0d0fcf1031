// Query-language requests in one call: run a select and take its results,
// fetch one object or one property of one object, create, update or delete
// an object. Each helper builds the request, runs the synchronous dialog
// with the object database, turns a refused request (a status other than
// 0 and 16) into errors::tql with the reply's detail texts joined by "; ",
// and hands back the useful part of the reply.
//
// The dialog itself is the caller's link to the database: one function per
// request type that sends the request and returns the reply's payload
// (errors of the dialog, such as errors::remote_error for an exception
// reply, pass through unchanged).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/meter.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "queues/tql_payloads.h"

namespace queues {
class childqueue;
}  // namespace queues

namespace tql {

// Raises errors::tql with the detail texts joined by "; " when the status of
// a database reply is not 0.
void throwIfError(int32_t status, const tql::message_list& details);

}  // namespace tql

namespace tqlutil {

struct dbms_link {
    std::function<dbms::Return_Tql_Select_Data(const dbms::Tql_Select_Data&)> select;
    std::function<dbms::Return_Tql_Create_Data(const dbms::Tql_Create_Data&)> create;
    std::function<dbms::Return_Tql_Update_Data(const dbms::Tql_Update_Data&)> update;
    std::function<dbms::Return_Tql_Delete_Data(const dbms::Tql_Delete_Data&)> deleteObject;
};

struct CreateResult {
    tql::id_t new_id;
    tql::version_t new_version;
    int32_t status = 0;
};

struct UpdateResult {
    tql::version_t new_version;
    int32_t status = 0;
};

using result_list = std::vector<std::unique_ptr<tql::select_result_t>>;

// The link through the caller's queue: the synchronous dialogs with the
// object database (queue 2).
dbms_link queueLink(queues::childqueue& queue);

// The counters of the metric group "tqlutil", registered in every program
// that links these helpers; the incremental subscriptions count in them
// when they apply select patches.
struct Counters {
    meter::IntegerCounter replace;
    meter::IntegerCounter replace_iter;
    meter::IntegerCounter relocate;
    meter::IntegerCounter relocate_iter;
    meter::IntegerCounter delete_;
    meter::IntegerCounter delete_iter;
};
Counters& counters();

// One TQL_SELECT; the reply's result trees in the reply's order. A
// subscription (flags bit 0) is an assertion failure.
result_list select(const std::vector<tql::id_t>& roots, std::unique_ptr<tql::select_node_t> pattern,
                   int32_t flags, dbms_link& link);
// select from one root: null when nothing matched; more than one result is
// an assertion failure.
std::unique_ptr<tql::select_result_t> selectOne(const tql::id_t& root,
                                                std::unique_ptr<tql::select_node_t> pattern,
                                                int32_t flags, dbms_link& link);
// The object itself (a pattern of its class marked "!").
std::unique_ptr<tql::select_result_t> getObject(const tql::id_t& id, uint32_t class_id,
                                                dbms_link& link);
// One property of one object. No object: errors::tql code 2 with no text
// ("Pattern matched nothing"); no such property: code 7 "Property not
// found " + the property's name.
std::unique_ptr<tql::property_t> getProperty(const tql::id_t& id, uint32_t class_id,
                                             uint32_t property_id, dbms_link& link);
// The values travel with the request: the caller's vector is empty
// afterwards, whatever the outcome.
CreateResult create(const tql::id_t& parent, uint32_t class_id, tql::property_vector& properties,
                    int32_t flags, dbms_link& link);
UpdateResult update(const tql::id_t& id, const tql::version_t& version,
                    tql::property_vector& properties, int32_t flags, dbms_link& link);
void deleteObject(const tql::id_t& id, const tql::version_t& version, dbms_link& link);

// The same through the caller's queue to the parent.
result_list select(const std::vector<tql::id_t>& roots, std::unique_ptr<tql::select_node_t> pattern,
                   int32_t flags, queues::childqueue& queue);
std::unique_ptr<tql::select_result_t> selectOne(const tql::id_t& root,
                                                std::unique_ptr<tql::select_node_t> pattern,
                                                int32_t flags, queues::childqueue& queue);
std::unique_ptr<tql::select_result_t> getObject(const tql::id_t& id, uint32_t class_id,
                                                queues::childqueue& queue);
std::unique_ptr<tql::property_t> getProperty(const tql::id_t& id, uint32_t class_id,
                                             uint32_t property_id, queues::childqueue& queue);
CreateResult create(const tql::id_t& parent, uint32_t class_id, tql::property_vector& properties,
                    int32_t flags, queues::childqueue& queue);
UpdateResult update(const tql::id_t& id, const tql::version_t& version,
                    tql::property_vector& properties, int32_t flags, queues::childqueue& queue);
void deleteObject(const tql::id_t& id, const tql::version_t& version, queues::childqueue& queue);

}  // namespace tqlutil
