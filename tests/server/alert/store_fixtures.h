// Select results as the database sends them for the alert server's
// subscriptions, and a database in memory behind a dbms_link that decides
// versioned updates and deletes as kelvun-dbms does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/select_tree.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/alert/job_store.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alerttest {

using Tree = std::unique_ptr<tql::select_result_t>;

// The lines logged while it lives, with all categories enabled.
class LogCapture : public logging::ParentLog {
  public:
    // Takes over the log output from construction on, so create it before the code whose lines a
    // test wants to see; earlier lines are not collected.
    LogCapture() {
        logging::setParentLog(this);
        setLogMask(~0u);
    }
    // Unregisters so that no later line is sent to a destroyed object. It sets no parent at all
    // rather than an earlier one, so captures should follow one another and not nest.
    ~LogCapture() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    // Compares whole lines, so a line that merely contains the text does not count.
    bool has(const std::string& line) const {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// The version argument fills the first half of the pair and the second half stays 0, the same form
// MemoryDatabase gives to created objects.
inline Tree object(uint32_t class_, tql::id_t id, int64_t version = 1) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = std::move(id);
    n->version = tql::version_t{version, 0};
    return n;
}

// Hands the child to the parent and returns a reference to it there, so a deeper tree can be built
// by passing the result to the next call.
inline tql::select_result_t& add(tql::select_result_t& parent, Tree child) {
    parent.children.emplace_back(std::move(child));
    return *parent.children.back();
}

// The property is filed under its own name, so setting the same one twice keeps the later value.
inline void set(tql::select_result_t& o, std::unique_ptr<tql::property_t> p) {
    const uint32_t id = p->name;
    o.properties[id] = std::move(p);
}

inline void setObject(tql::select_result_t& o, uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    set(o, tql::property_object_t::create(property, ref));
}

// The id is {1, number}, the same first half that MemoryDatabase uses for created objects. The
// worker node, 0 unless given, is the property that lockValue() reads by default.
inline Tree job(uint32_t number, uint32_t method, int64_t due, uint32_t worker = 0,
                int64_t version = 1) {
    Tree j = object(classid::NotificationJob, {1, number}, version);
    set(*j, std::make_unique<tql::property_enum_t>(alert::prop::method, method,
                                                   alert::kPathTypeEnum));
    set(*j, tql::property_date_t::create(alert::prop::transmissionDue, due));
    set(*j, tql::property_uint_t::create(alert::prop::workerNode, worker));
    return j;
}

inline Tree rootDomain() { return object(classid::Domain, tql::rootDomainId()); }

// Reads inResponse() at the moment of the call, so the event answers whatever request the
// subscriber names just then. A failed ASSERT_TRUE leaves only this helper; the calling test goes
// on.
inline void sendSelect(tql::IncrementalSubscriber& sub, Tree root) {
    queues::event_of<queues::RETURN_TQL_SELECT> ev(0, sub.inResponse());
    ev.payload.res.emplace_back(std::move(root));
    ASSERT_TRUE(sub.handleEvent(ev));
}

inline void sendPatch(tql::IncrementalSubscriber& sub, const tql::id_t& id, Tree chain) {
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> ev(0, sub.inResponse());
    ev.payload.id = id;
    ev.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
    ASSERT_TRUE(sub.handleEvent(ev));
}

// Only the id travels, with no version, unlike a delete through the dbms_link.
inline void sendDelete(tql::IncrementalSubscriber& sub, const tql::id_t& id) {
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> ev(0, sub.inResponse());
    ev.payload.id = id;
    ASSERT_TRUE(sub.handleEvent(ev));
}

// Objects by id with a version each; an update or delete with another
// version is refused with code 3, one of an unknown id with code 1.
class MemoryDatabase {
  public:
    std::map<tql::id_t, tql::select_result_t> objects;
    // The result of every select, made by the test.
    std::function<Tree(const dbms::Tql_Select_Data&)> onSelect;
    // The results of a select of several roots; takes over from onSelect.
    std::function<std::vector<Tree>(const dbms::Tql_Select_Data&)> onSelectMany;
    int updates = 0;
    int deletes = 0;
    int selects = 0;
    // Created ids run {1, 5000}, {1, 5001} and so on. An object a test puts in under such an id is
    // overwritten when create reaches that number.
    uint32_t nextNumber = 5000;
    // The parent each created object was made under.
    std::map<tql::id_t, tql::id_t> parents;

    // The four functions capture this, so the database must outlive the link and must not be moved
    // while the link is in use.
    tqlutil::dbms_link link() {
        tqlutil::dbms_link l;
        l.select = [this](const dbms::Tql_Select_Data& s) {
            ++selects;
            dbms::Return_Tql_Select_Data r;
            // The first source that applies wins: onSelectMany, then onSelect, then the stored
            // objects. Null trees are dropped, so a test returns null to answer with an empty
            // result.
            if (onSelectMany) {
                for (Tree& t : onSelectMany(s))
                    if (t) r.res.emplace_back(std::move(t));
            } else if (onSelect) {
                if (Tree t = onSelect(s)) r.res.emplace_back(std::move(t));
            } else if (!s.root_ids.empty()) {
                // Looks up only the first root id and sends a copy, so a receiver that changes the
                // result leaves the stored object as it was.
                auto it = objects.find(s.root_ids.front());
                if (it != objects.end())
                    r.res.emplace_back(std::make_unique<tql::select_result_t>(it->second));
            }
            return r;
        };
        l.create = [this](const dbms::Tql_Create_Data& c) {
            dbms::Return_Tql_Create_Data r;
            // Uses the number before the next line raises it, so parent and object share one id.
            // The parent itself need not be stored.
            parents[tql::id_t{1, nextNumber}] = c.parent_id;
            r.new_id = tql::id_t{1, nextNumber++};
            r.new_version = tql::version_t{1, 0};
            tql::select_result_t made;
            made.class_ = c.class_;
            made.id = r.new_id;
            made.version = r.new_version;
            tql::setProperties(made, c.properties);
            objects[r.new_id] = std::move(made);
            return r;
        };
        l.update = [this](const dbms::Tql_Update_Data& u) {
            // Counted before the checks, so refused updates are included; deletes are counted the
            // same way.
            ++updates;
            dbms::Return_Tql_Update_Data r;
            auto it = objects.find(u.id);
            if (it == objects.end()) {
                r.status = 1;
                return r;
            }
            if (!tql::versionEqual(it->second.version, u.version)) {
                r.status = 3;
                return r;
            }
            tql::setProperties(it->second, u.properties);
            // With version 1 stored, an update carrying 1 succeeds and returns 2. A second update
            // still carrying 1 is then refused, which is how two workers competing for one job can
            // be played out.
            it->second.version.first += 1;
            r.new_version = it->second.version;
            return r;
        };
        l.deleteObject = [this](const dbms::Tql_Delete_Data& d) {
            ++deletes;
            dbms::Return_Tql_Delete_Data r;
            auto it = objects.find(d.id);
            if (it == objects.end()) {
                r.status = 1;
            } else if (!tql::versionEqual(it->second.version, d.version)) {
                r.status = 3;
            } else {
                objects.erase(it);
            }
            return r;
        };
        return l;
    }

    // Stores a copy under the object's own id and replaces one already there, without a version
    // check. The returned reference stays valid until that object is erased.
    tql::select_result_t& put(Tree o) {
        const tql::id_t id = o->id;
        return objects[id] = *o;
    }
    // Throws std::out_of_range for an id that is not stored, for example after a delete.
    uint32_t lockValue(const tql::id_t& id, uint32_t property = alert::prop::workerNode) {
        return alert::unsignedOf(objects.at(id), property, 0);
    }
};

}  // namespace alerttest
