// The engine's tables and passes against a scripted object database in the
// test's own process: every request is recorded, selects and translations
// are answered by the test's functions, writes take the next scripted
// status (0 when none is left), log lines are kept.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/model.h"

namespace nodeclass::test {

using tql::id_t;

// Shorthand for two-part ids: ident(4, 7) is the id that log lines and writeKinds() print as 4.7.
inline id_t ident(uint32_t a, uint32_t b) { return id_t{a, b}; }

inline tql::property_ptr str(uint32_t property, std::string value, uint32_t flags = 0) {
    return tql::property_string_t::create(property, std::move(value), static_cast<int32_t>(flags));
}
inline tql::property_ptr boolean(uint32_t property, bool value, uint32_t flags = 0) {
    return tql::property_boolean_t::create(property, value, static_cast<int32_t>(flags));
}
// An empty id gives a property that carries its number and flags but is marked null, so a test can
// tell a reference that is present and null from one that is absent.
inline tql::property_ptr ref(uint32_t property, const id_t& id, uint32_t flags = 0) {
    if (id.empty()) {
        auto p = std::make_unique<tql::property_object_t>();
        p->name = property;
        p->modifiers = static_cast<int32_t>(flags);
        p->is_null = true;
        return p;
    }
    return tql::property_object_t::create(property, tql::object_ref_t{id, {}},
                                          static_cast<int32_t>(flags));
}
inline tql::property_ptr idset(uint32_t property, std::initializer_list<id_t> ids,
                               uint32_t flags = 0) {
    tql::object_set_t set;
    for (const id_t& id : ids) set.insert(tql::object_ref_t{id, {}});
    return tql::property_object_set_t::create(property, std::move(set),
                                              static_cast<int32_t>(flags));
}
inline tql::property_ptr uintValue(uint32_t property, uint32_t value, uint32_t flags = 0) {
    return tql::property_uint_t::create(property, value, static_cast<int32_t>(flags));
}

// One fetched object.
struct Obj {
    uint32_t class_;
    id_t id;
    std::vector<tql::property_ptr> properties;
    std::vector<Obj> children;

    // Builds the whole tree afresh on each call, so one Obj can serve for several replies.
    // Properties are keyed by their own number, so a second one with the same number replaces the
    // first.
    std::unique_ptr<tql::select_result_t> build() const {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = class_;
        o->id = id;
        // The version follows the last number of the id: 5.2 gets {2, 1}, and an empty id gets {0,
        // 1} because it has no last element to read.
        o->version = tql::version_t{id.empty() ? 0 : static_cast<int64_t>(id[id.size() - 1]), 1};
        for (const auto& p : properties) o->properties[p->name] = p;
        for (const Obj& c : children) o->children.emplace_back(c.build());
        return o;
    }
};

struct Line {
    std::string text;
    int32_t category;
};

class LogRecorder : public logging::ParentLog {
  public:
    // The category is stored next to the text so that a test can check under which mask bit a line
    // was written.
    void logToParent(const std::string& text, int32_t category) override {
        lines.push_back({text, category});
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Line& l : lines) out.push_back(l.text);
        return out;
    }
    // Compares the whole line; part of a text does not match.
    bool has(const std::string& text) const {
        for (const Line& l : lines) {
            if (l.text == text) return true;
        }
        return false;
    }
    std::vector<Line> lines;
};

// One write the engine sent.
struct Write {
    std::string kind;  // "create", "update", "delete"
    id_t id;           // parent of a create, else the object
    // Set for creates alone; updates and deletes are recorded with 0.
    uint32_t class_ = 0;
    // Left at its default for a create, which has no earlier version to name.
    tql::version_t version;
    tql::property_vector properties;

    // Null means the property was not part of the write, which differs from a property that was
    // sent with is_null set. The pointer belongs to this entry and lasts no longer than its
    // property.
    const tql::property_t* find(uint32_t property) const {
        for (const auto& p : properties) {
            if (p->name == property) return p.get();
        }
        return nullptr;
    }
};

inline tql::message_list refused() {
    tql::message_t m;
    m.msg = "refused";
    return {m};
}

// The last number of an id.
inline uint32_t lastOf(const id_t& id) { return id[id.size() - 1]; }

// The functions made by link() capture this object's address, so it must stay in place and outlive
// the engine that holds them.
class FakeDb {
  public:
    db_link link() {
        db_link l;
        l.tql.select = [this](const dbms::Tql_Select_Data& r) {
            // The request is stored before the handler runs, so a handler that looks at selects
            // finds its own request last.
            selects.push_back(r);
            if (onSelect) return onSelect(r);
            return dbms::Return_Tql_Select_Data{};
        };
        l.tql.create = [this](const dbms::Tql_Create_Data& r) {
            // Refused writes are recorded as well, since the entry is made before the status is
            // drawn.
            writes.push_back({"create", r.parent_id, r.class_, {}, r.properties});
            dbms::Return_Tql_Create_Data reply;
            reply.status = nextStatus();
            if (reply.status != 0) reply.details = refused();
            // New ids run 900.1, 900.2 and so on. The counter also advances on a refused create,
            // so after one refusal the next object is 900.2.
            reply.new_id = ident(900, nextId++);
            reply.new_version = tql::version_t{7, 7};
            return reply;
        };
        l.tql.update = [this](const dbms::Tql_Update_Data& r) {
            writes.push_back({"update", r.id, 0, r.version, r.properties});
            dbms::Return_Tql_Update_Data reply;
            reply.status = nextStatus();
            if (reply.status != 0) reply.details = refused();
            // Differs from the {7, 7} of a create, so the version in a later write shows which
            // kind of reply it was taken from.
            reply.new_version = tql::version_t{8, 8};
            return reply;
        };
        l.tql.deleteObject = [this](const dbms::Tql_Delete_Data& r) {
            writes.push_back({"delete", r.id, 0, r.version, {}});
            dbms::Return_Tql_Delete_Data reply;
            reply.status = nextStatus();
            if (reply.status != 0) reply.details = refused();
            return reply;
        };
        l.translate = [this](const dbms::NodeClass_Translate_Data& r) {
            translations.push_back(r);
            if (onTranslate) return onTranslate(r);
            return dbms::Return_NodeClass_Translate_Data{};
        };
        return l;
    }

    // Creates, updates and deletes draw from one queue in the order they are sent. With statuses
    // {0, 5} the first write succeeds, the second is refused and the third succeeds again. Selects
    // and translations take nothing from it.
    int32_t nextStatus() {
        if (statuses.empty()) return 0;
        const int32_t s = statuses.front();
        statuses.pop_front();
        return s;
    }

    // One text for each write, such as "create 4.1" or "update 900.1"; for a create the id is that
    // of the parent.
    std::vector<std::string> writeKinds() const {
        std::vector<std::string> out;
        for (const Write& w : writes) out.push_back(w.kind + " " + id_t::toString(w.id));
        return out;
    }

    std::function<dbms::Return_Tql_Select_Data(const dbms::Tql_Select_Data&)> onSelect;
    std::function<dbms::Return_NodeClass_Translate_Data(const dbms::NodeClass_Translate_Data&)>
        onTranslate;
    std::vector<dbms::Tql_Select_Data> selects;
    std::vector<dbms::NodeClass_Translate_Data> translations;
    std::vector<Write> writes;
    std::deque<int32_t> statuses;
    uint32_t nextId = 1;
};

class EngineTest : public ::testing::Test {
  protected:
    // With mask 0 the trace lines stay out of the recorder; a test that wants them sets the mask
    // itself.
    void SetUp() override {
        logging::setParentLog(&log);
        setLogMask(0);
    }
    void TearDown() override {
        // The log is unhooked before the recorder is destroyed with the fixture, otherwise the
        // logging code would keep a pointer to a dead object.
        logging::setParentLog(nullptr);
        setLogMask(0xffffffffu);
    }

    // A class entry with the given parents.
    void addClass(const id_t& id, std::initializer_list<id_t> parents, bool promote = false,
                  const id_t& domain = ident(0, 1), std::string label = "") {
        // Creates the entry or reuses an existing one. On reuse the new parents are added to the
        // old ones, while flag, domain and label are overwritten.
        nodeclass_t& c = engine.nodeclass_table[id];
        c.inheritsFrom.insert(parents.begin(), parents.end());
        c.autoPromote = promote;
        c.domain = domain;
        // Without a label, class 5.3 is called "class 5.3".
        c.longLabel = label.empty() ? "class " + id_t::toString(id) : std::move(label);
    }

    LogRecorder log;
    FakeDb db;
    // Declared after db because it is built from db's link; members are destroyed in reverse
    // order, so the engine goes first.
    Engine engine{db.link()};
};

}  // namespace nodeclass::test
