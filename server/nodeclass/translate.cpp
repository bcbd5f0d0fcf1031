#include "server/nodeclass/translate.h"

#include "common/errors.h"

namespace nodeclass {

namespace {

int32_t withFlags(int32_t modifiers, uint32_t bits) {
    return static_cast<int32_t>(static_cast<uint32_t>(modifiers) | bits);
}

bool has(const tql::property_t& p, uint32_t bits) {
    return (static_cast<uint32_t>(p.modifiers) & bits) != 0;
}

void addInherited(tql::property_vector& out, bool& changed, const tql::property_t& value) {
    auto copy = value.clone();
    copy->modifiers = withFlags(copy->modifiers, kInherited);
    out.emplace_back(std::move(copy));
    changed = true;
}

void addPlaceholder(tql::property_vector& out, bool& changed, deferred_update_t& deferred,
                    std::unique_ptr<tql::property_t> copy) {
    copy->modifiers = withFlags(copy->modifiers, kInherited | kStoredAsSent);
    deferred.properties.push_back({copy->name, false});
    out.emplace_back(std::move(copy));
    changed = true;
}

std::string ids(const tql::id_t& id) { return tql::id_t::toString(id); }

dbms::Return_NodeClass_Translate_Data ask(Engine& engine, const tql::select_result_t& config,
                                          const tql::id_t& id, const tql::id_t& parent,
                                          queues::id_list references) {
    dbms::NodeClass_Translate_Data request;
    request.id = id;
    request.parent = parent;
    request.inherits = config.id;
    request.references = std::move(references);
    return engine.link.translate(request);
}

void translateReference(Engine& engine, tql::property_vector& out, bool& changed,
                        deferred_update_t& deferred, const tql::property_t* current,
                        const tql::property_object_t& value, const tql::select_result_t& config,
                        const tql::id_t& id, const tql::id_t& parent) {
    if (value.is_null) {
        if (current == nullptr || !current->is_null) addInherited(out, changed, value);
        return;
    }
    const auto reply = ask(engine, config, id, parent, {value.value.id});
    if (reply.ids.empty()) return;
    if (reply.ids.size() > 1) {
        throw errors::tql(kBadContent, "Wrong reply from DBMS_NodeClass_Translate: id:" + ids(id) +
                                           ", parent_id:" + ids(parent) + ", inherits:" +
                                           ids(config.id) + ", ref:" + ids(value.value.id));
    }
    const queues::id_list& translated = reply.ids.front();
    if (translated.empty()) {
        auto copy = value.clone();
        copy->is_null = true;
        static_cast<tql::property_object_t&>(*copy).value = tql::object_ref_t{};
        addPlaceholder(out, changed, deferred, std::move(copy));
        return;
    }
    if (translated.size() > 1) {
        throw errors::tql(kBadContent, "Got unexpected reply from DBMS_NodeClass_Translate");
    }
    if (current != nullptr && !current->is_null) {
        if (const auto* ref = dynamic_cast<const tql::property_object_t*>(current);
            ref != nullptr && ref->value.id == translated.front()) {
            return;
        }
    }
    addInherited(out, changed, value);
}

void translateSet(Engine& engine, tql::property_vector& out, bool& changed,
                  deferred_update_t& deferred, const tql::property_t* current,
                  const tql::property_object_set_t& value, const tql::select_result_t& config,
                  const tql::id_t& id, const tql::id_t& parent) {
    if (value.is_null) {
        if (current == nullptr || !current->is_null) addInherited(out, changed, value);
        return;
    }
    queues::id_list references;
    for (const auto& ref : value.value) references.push_back(ref.id);
    const auto reply = ask(engine, config, id, parent, references);
    if (reply.ids.empty()) return;
    if (reply.ids.size() != references.size()) {
        throw errors::tql(kBadContent,
                          "Wrong reply from DBMS_NodeClass_Translate (set): id:" + ids(id) +
                              ", parent_id:" + ids(parent) + ", inherits:" + ids(config.id));
    }
    std::set<tql::id_t> translated;
    for (const queues::id_list& list : reply.ids) {
        if (list.empty()) {
            auto copy = value.clone();
            static_cast<tql::property_object_set_t&>(*copy).value.clear();
            addPlaceholder(out, changed, deferred, std::move(copy));
            return;
        }
        translated.insert(list.begin(), list.end());
    }
    if (current != nullptr && !current->is_null) {
        if (const auto* set = dynamic_cast<const tql::property_object_set_t*>(current)) {
            std::set<tql::id_t> now;
            for (const auto& ref : set->value) now.insert(ref.id);
            if (now == translated) return;
        }
    }
    addInherited(out, changed, value);
}

bool sameValue(const tql::property_t& a, const tql::property_t& b) {
    try {
        return a.compare(tql::REL_EQ, b);
    } catch (const errors::tql_incomparable&) {
        // Values of two kinds differ: the configuration's is sent.
        return false;
    }
}

const tql::property_t& configValueOf(const tql::select_result_t& config, uint32_t property) {
    const tql::property_t* value = config.findProperty(property);
    // A fetched object of another shape than its configuration is the
    // database's doing, not ours: that object's pass ends, the run goes on.
    if (value == nullptr) throw errors::tql(kBadContent, "Property not found in class");
    return *value;
}

}  // namespace

void translate_property(Engine& engine, tql::property_vector& out, bool& changed,
                        deferred_update_t& deferred, const tql::property_t* current,
                        const tql::property_t& config_value, const tql::select_result_t& config,
                        const tql::id_t& id, const tql::id_t& parent) {
    if (const auto* ref = dynamic_cast<const tql::property_object_t*>(&config_value)) {
        translateReference(engine, out, changed, deferred, current, *ref, config, id, parent);
    } else if (const auto* set = dynamic_cast<const tql::property_object_set_t*>(&config_value)) {
        translateSet(engine, out, changed, deferred, current, *set, config, id, parent);
    } else if (current == nullptr || !sameValue(*current, config_value)) {
        addInherited(out, changed, config_value);
    }
}

void translate_property_by_id(Engine& engine, tql::property_vector& out, bool& changed,
                              deferred_update_t& deferred, const tql::property_t& property,
                              const tql::select_result_t& config, const tql::id_t& id,
                              const tql::id_t& parent) {
    if (id.empty() && parent.empty()) error::assertFail("You must give EITHER id or parent_id");
    if (property.name == prop::inherits || has(property, kConst | kComputed)) return;
    const tql::property_t& value = configValueOf(config, property.name);
    if (value.is_null && has(property, kInherited) && !has(property, kMayBeNull)) return;
    translate_property(engine, out, changed, deferred, &property, value, config, id, parent);
}

void translate_property_for_parent(Engine& engine, tql::property_vector& out,
                                   deferred_update_t& deferred, uint32_t property,
                                   const tql::select_result_t& config, const tql::id_t& parent) {
    if (parent.empty()) error::assertFail("You must give parent_id");
    if (property == prop::inherits) return;
    const tql::property_t& value = configValueOf(config, property);
    if (has(value, kComputed | kNoInheritance)) return;
    bool changed = false;
    translate_property(engine, out, changed, deferred, nullptr, value, config, tql::id_t{}, parent);
}

}  // namespace nodeclass
