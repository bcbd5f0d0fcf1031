#include "queues/tqlutil.h"

#include "common/errors.h"
#include "queues/qdialog.h"

namespace tql {

void throwIfError(int32_t status, const tql::message_list& details) {
    if (status != 0) throw errors::tql(status, joinMessages(tql::messageTexts(details)));
}

}  // namespace tql

namespace tqlutil {

namespace {

// The helpers also take 16, a request that changed nothing, as done.
void raiseUnlessSucceeded(int32_t status, const tql::message_list& details) {
    if (status != 16) tql::throwIfError(status, details);
}

// The mark "!" on a pattern node.
constexpr int32_t NODE_ITSELF = 2;

meter::Group group(nullptr, "tqlutil");
Counters theCounters{
    {&group, "replace", "", ""},  {&group, "replace_iter", "", ""},
    {&group, "relocate", "", ""}, {&group, "relocate_iter", "", ""},
    {&group, "delete", "", ""},   {&group, "delete_iter", "", ""},
};

}  // namespace

Counters& counters() { return theCounters; }

dbms_link queueLink(queues::childqueue& queue) {
    dbms_link link;
    link.select = [&queue](const dbms::Tql_Select_Data& r) {
        return queues::qdialog<queues::TQL_SELECT>(r, queue);
    };
    link.create = [&queue](const dbms::Tql_Create_Data& r) {
        return queues::qdialog<queues::TQL_CREATE>(r, queue);
    };
    link.update = [&queue](const dbms::Tql_Update_Data& r) {
        return queues::qdialog<queues::TQL_UPDATE>(r, queue);
    };
    link.deleteObject = [&queue](const dbms::Tql_Delete_Data& r) {
        return queues::qdialog<queues::TQL_DELETE>(r, queue);
    };
    return link;
}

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

result_list select(const std::vector<tql::id_t>& roots, std::unique_ptr<tql::select_node_t> pattern,
                   int32_t flags, queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    return select(roots, std::move(pattern), flags, link);
}

std::unique_ptr<tql::select_result_t> selectOne(const tql::id_t& root,
                                                std::unique_ptr<tql::select_node_t> pattern,
                                                int32_t flags, queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    return selectOne(root, std::move(pattern), flags, link);
}

std::unique_ptr<tql::select_result_t> getObject(const tql::id_t& id, uint32_t class_id,
                                                queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    return getObject(id, class_id, link);
}

std::unique_ptr<tql::property_t> getProperty(const tql::id_t& id, uint32_t class_id,
                                             uint32_t property_id, queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    return getProperty(id, class_id, property_id, link);
}

CreateResult create(const tql::id_t& parent, uint32_t class_id, tql::property_vector& properties,
                    int32_t flags, queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    return create(parent, class_id, properties, flags, link);
}

UpdateResult update(const tql::id_t& id, const tql::version_t& version,
                    tql::property_vector& properties, int32_t flags, queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    return update(id, version, properties, flags, link);
}

void deleteObject(const tql::id_t& id, const tql::version_t& version, queues::childqueue& queue) {
    dbms_link link = queueLink(queue);
    deleteObject(id, version, link);
}

}  // namespace tqlutil
