#include "queues/tqlutil.h"

#include "common/errors.h"

namespace tqlutil {

namespace {

bool succeeded(int32_t status) { return status == 0 || status == 16; }

void raiseUnlessSucceeded(int32_t status, const tql::message_list& details) {
    if (!succeeded(status)) throw errors::tql(status, joinMessages(tql::messageTexts(details)));
}

// The mark "!" on a pattern node.
constexpr int32_t NODE_ITSELF = 2;

}  // namespace

result_list select(const std::vector<tql::id_t>& roots, std::unique_ptr<tql::select_node_t> pattern,
                   int32_t flags, dbms_link& link) {
    if (flags & 1) error::assertFail("Subscription does not make sense here");
    dbms::Tql_Select_Data request;
    request.root_ids = roots;
    request.pattern = deep_ptr<tql::select_node_t>(std::move(pattern));
    request.flags = flags;
    dbms::Return_Tql_Select_Data reply = link.select(request);
    raiseUnlessSucceeded(reply.status, reply.details);
    result_list results;
    results.reserve(reply.res.size());
    for (auto& r : reply.res) results.push_back(r.take());
    return results;
}

std::unique_ptr<tql::select_result_t> selectOne(const tql::id_t& root,
                                                std::unique_ptr<tql::select_node_t> pattern,
                                                int32_t flags, dbms_link& link) {
    result_list lst = select({root}, std::move(pattern), flags, link);
    if (lst.empty()) return nullptr;
    if (lst.size() > 1) error::assertFail("lst.size() > 1");
    return std::move(lst.front());
}

std::unique_ptr<tql::select_result_t> getObject(const tql::id_t& id, uint32_t class_id,
                                                dbms_link& link) {
    return selectOne(id, tql::select_node_t::create(class_id, NODE_ITSELF), 0, link);
}

std::unique_ptr<tql::property_t> getProperty(const tql::id_t& id, uint32_t class_id,
                                             uint32_t property_id, dbms_link& link) {
    auto result = selectOne(
        id, tql::select_node_t::createWithProperties(class_id, {property_id}, 0), 0, link);
    if (!result) throw errors::tql(2, "");
    const tql::property_t* value = result->findProperty(property_id);
    if (value == nullptr)
        throw errors::tql(7, "Property not found " + tql::propertyName(property_id));
    return value->clone();
}

CreateResult create(const tql::id_t& parent, uint32_t class_id, tql::property_vector& properties,
                    int32_t flags, dbms_link& link) {
    dbms::Tql_Create_Data request;
    request.parent_id = parent;
    request.class_ = class_id;
    request.properties = std::move(properties);
    properties.clear();
    request.flags = flags;
    dbms::Return_Tql_Create_Data reply = link.create(request);
    raiseUnlessSucceeded(reply.status, reply.details);
    return CreateResult{reply.new_id, reply.new_version, reply.status};
}

UpdateResult update(const tql::id_t& id, const tql::version_t& version,
                    tql::property_vector& properties, int32_t flags, dbms_link& link) {
    dbms::Tql_Update_Data request;
    request.id = id;
    request.version = version;
    request.properties = std::move(properties);
    properties.clear();
    request.flags = flags;
    dbms::Return_Tql_Update_Data reply = link.update(request);
    raiseUnlessSucceeded(reply.status, reply.details);
    return UpdateResult{reply.new_version, reply.status};
}

void deleteObject(const tql::id_t& id, const tql::version_t& version, dbms_link& link) {
    dbms::Tql_Delete_Data request;
    request.id = id;
    request.version = version;
    dbms::Return_Tql_Delete_Data reply = link.deleteObject(request);
    raiseUnlessSucceeded(reply.status, reply.details);
}

}  // namespace tqlutil
