// A target tree and a recipient tree as the database answers the alert
// server's selects, built in memory, with a composer over a database in
// memory that answers the selects of the composition.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"
#include "tests/server/alert/store_fixtures.h"
#include "tql/subscriber.h"

namespace alerttest {

namespace cp = alert::cprop;

// These small setters write one property each into a tree node, so that a test reads as a list of
// values. They take the node by reference and change it in place; a tree copied earlier does not
// see the change.
inline void text(tql::select_result_t& o, uint32_t p, const std::string& v) {
    set(o, tql::property_string_t::create(p, v));
}
// Leaves the property present but null, which is a different case from a missing property and from
// an empty string.
inline void nullText(tql::select_result_t& o, uint32_t p) {
    auto v = tql::property_string_t::create(p, "");
    v->is_null = true;
    set(o, std::move(v));
}
inline void real(tql::select_result_t& o, uint32_t p, double v) {
    set(o, tql::property_real_t::create(p, v));
}
inline void setUint(tql::select_result_t& o, uint32_t p, uint32_t v) {
    set(o, tql::property_uint_t::create(p, v));
}
inline void boolean(tql::select_result_t& o, uint32_t p, bool v) {
    set(o, tql::property_boolean_t::create(p, v));
}
// Stores the unit the way the composition reads it, as the serialised bytes of units::Unit. The
// readable text, such as "%", would not do as the property's content.
inline void unitOf(tql::select_result_t& o, uint32_t p, const std::string& unit) {
    const std::string blob = units::Unit(unit).toBlob();
    set(o, tql::property_blob_t::create(p, tql::blob_t(blob.begin(), blob.end())));
}
// The id lists of a node summary are sets of object references, so each id is wrapped in a
// reference first. An empty list still sets the property, as an empty set.
inline void ids(tql::select_result_t& o, uint32_t p, const std::vector<tql::id_t>& list) {
    tql::object_set_t s;
    for (const tql::id_t& id : list) {
        tql::object_ref_t r;
        r.id = id;
        s.insert(r);
    }
    set(o, tql::property_object_set_t::create(p, s));
}
inline void status(tql::select_result_t& o, int32_t s) {
    set(o, std::make_unique<tql::property_enum_t>(cp::status, static_cast<uint32_t>(s), 65541));
}

inline const tql::id_t kRoot = tql::rootDomainId();
// The objects of the trees share the first number 1 and differ in the second, so 1.40 in an
// expected link or log line is the check and 1.20 the node. New fixed objects need a number that
// is free among these and among the ids derived from them.
inline const tql::id_t kCustomers{1, 10};
inline const tql::id_t kSite{1, 11};
inline const tql::id_t kNode{1, 20};
inline const tql::id_t kOuter{1, 30};
inline const tql::id_t kInner{1, 31};
inline const tql::id_t kCheck{1, 40};
inline const tql::id_t kAccumulation{1, 41};
inline const tql::id_t kExport{1, 45};
inline const tql::id_t kUser{1, 50};
inline const tql::id_t kPath{1, 51};
inline const tql::id_t kProfile{1, 52};
inline const tql::id_t kOwner{1, 60};

// Describes the chain above the alerted object. Members are defaulted so that TargetShape() gives
// the standard case: Customers, Site1, one group "disk" and status 12. An empty list of domains is
// allowed and puts the object right below the root.
struct TargetShape {
    // Domains below the root, outermost first: (id, name).
    std::vector<std::pair<tql::id_t, std::string>> domains = {{kCustomers, "Customers"},
                                                              {kSite, "Site1"}};
    // Check groups from the outermost: (id, siblingName).
    std::vector<std::pair<tql::id_t, std::string>> groups = {{kOuter, "disk"}};
    int32_t status = 12;
};

// Root domain, the domains, and the object below: the last domain's child.
inline Tree domainChain(const TargetShape& shape, tql::select_result_t*& last) {
    Tree root = object(classid::Domain, kRoot);
    text(*root, cp::name, "Root");
    // Starting at the root is what makes an empty list of domains work: the loop does not run and
    // the caller hangs its object directly under the root.
    last = root.get();
    for (const auto& [id, name] : shape.domains) {
        tql::select_result_t& d = add(*last, object(classid::Domain, id));
        text(d, cp::name, name);
        // Each domain becomes the parent of the next. The pointer stays good after the return,
        // since handing over the owning root does not move the nodes below it.
        last = &d;
    }
    return root;
}

// The three names differ on purpose, so an expected text shows which one was used: mails with
// "web01 front server" took longLabel, while label and name give "web01" and "web01.example.com".
inline tql::select_result_t& addNode(tql::select_result_t& parent) {
    tql::select_result_t& n = add(parent, object(classid::Node, kNode));
    text(n, cp::longLabel, "web01 front server");
    text(n, cp::label, "web01");
    text(n, cp::name, "web01.example.com");
    setUint(n, cp::checkinFrequency, 60);
    return n;
}

// The status of an object is kept in a child of class ScoreInfo, not on the object. The child's id
// is the object's with 1000 added to the second number: node 1.20 gets 1.1020.
inline void addScore(tql::select_result_t& o, int32_t s) {
    status(add(o, object(classid::ScoreInfo, {o.id[0], o.id[1] + 1000})), s);
}

// The target tree of a check; check points at the check.
inline Tree checkTree(const TargetShape& shape, tql::select_result_t*& check) {
    tql::select_result_t* at = nullptr;
    Tree root = domainChain(shape, at);
    at = &addNode(*at);
    // Each group is put inside the one before it, so the first entry of shape.groups is the one
    // directly under the node. With no groups the check hangs from the node itself.
    for (const auto& [id, name] : shape.groups) {
        tql::select_result_t& g = add(*at, object(classid::CheckGroup, id));
        text(g, cp::siblingName, name);
        at = &g;
    }
    tql::select_result_t& c = add(*at, object(classid::Check, kCheck));
    text(c, cp::longLabel, "Disk usage");
    text(c, cp::siblingName, "c");
    setUint(c, cp::checkType, 1);
    addScore(c, shape.status);
    // The summary child holds the texts that the mails show as explanation and last result. They
    // are fixed and do not follow the status in shape.
    tql::select_result_t& s = add(c, object(classid::CheckSummary, {1, 1040}));
    text(s, cp::result, "95 % used");
    text(s, cp::explanation, "too full");
    check = &c;
    return root;
}

// Stops at the node; shape.groups has no effect here. The out parameter points into the returned
// tree and is valid as long as that tree lives.
inline Tree nodeTree(const TargetShape& shape, tql::select_result_t*& node) {
    tql::select_result_t* at = nullptr;
    Tree root = domainChain(shape, at);
    node = &addNode(*at);
    addScore(*node, shape.status);
    add(*node, object(classid::NodeSummary, {1, 1021}));
    return root;
}

inline Tree exportTree(const TargetShape& shape, tql::select_result_t*& exp) {
    tql::select_result_t* at = nullptr;
    Tree root = domainChain(shape, at);
    // An export belongs to a domain and has no node, so it hangs directly below the last domain,
    // and a mail about it has no node line.
    exp = &add(*at, object(classid::DomainExport, kExport));
    text(*exp, cp::longLabel, "Satellite export");
    set(*exp, tql::property_gid_t::create(cp::gid, 0x0a0001ff));
    addScore(*exp, shape.status);
    return root;
}

// The recipient tree: the user in the given domains (below the root).
inline Tree recipientTree(const std::vector<std::pair<tql::id_t, std::string>>& domains,
                          bool profile = true) {
    // Borrows the domain chain from TargetShape; its groups and status play no part. An empty list
    // of domains makes the user one of the root domain, whose links then carry "tld=.".
    TargetShape shape;
    shape.domains = domains;
    tql::select_result_t* at = nullptr;
    Tree root = domainChain(shape, at);
    tql::select_result_t& user = add(*at, object(classid::User, kUser));
    text(user, cp::name, "anna");
    add(user, object(classid::AlertPath, kPath));
    // Without a profile there is no time zone property for this user, which covers the case of a
    // user who has none set.
    if (profile) {
        tql::select_result_t& p = add(user, object(classid::UserProfile, kProfile));
        set(p, tql::property_int_t::create(cp::timeZone, 3600));
    }
    return root;
}

// The composition's selects answered from trees of the test: the target
// and recipient trees from the root, a node's summary, other objects by id.
struct ComposeWorld {
    // The order of these three matters: link is taken from db and composer is built from link, and
    // members are initialised in the order in which they are declared.
    MemoryDatabase db;
    tqlutil::dbms_link link;
    alert::Composer composer;
    // An unset target or recipient is answered with a null result, as if the object were gone.
    // Resetting one is how a test plays a deleted object. An unset nodeSummary instead sends a
    // node's select on to the lookup by id.
    Tree target, recipient, nodeSummary;
    // The newest record of a series, by object.
    std::map<tql::id_t, dbms::Return_TSDB_Get_Latest_Data_Record_Data> latest;
    int latestRequests = 0;
    // The answers of TSDB_GET_DATA by object; an empty answer otherwise.
    std::map<tql::id_t, dbms::Return_TSDB_Get_Data_Data> data;
    // Requests are added before they are answered, failed ones included, and stay until a test
    // clears the list. Tests check from it which range, count and index were asked for.
    std::vector<dbms::TSDB_Get_Data_Data> dataRequests;

    // The callbacks hold this, so a world has to stay where it was built. They look into the maps
    // and trees at the time of the call, and a test may therefore change those between two
    // compositions.
    ComposeWorld() : link(db.link()), composer(link) {
        composer.clock = [] { return int64_t{1700000000}; };
        composer.version = "v.3.8.0 build 5153 on Linux 6.1.0 (x86-64)";
        composer.latest = [this](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
            ++latestRequests;
            EXPECT_EQ(r.index_property, alert::cprop::tsdbIndex);
            auto it = latest.find(r.id);
            // An object without an entry gets a default record and not an error, which stands for
            // a series that has no data yet.
            if (it == latest.end()) return dbms::Return_TSDB_Get_Latest_Data_Record_Data{};
            return it->second;
        };
        composer.getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            dataRequests.push_back(r);
            auto it = data.find(r.id);
            if (it == data.end()) return dbms::Return_TSDB_Get_Data_Data{};
            return it->second;
        };
        // The selects are told apart by their shape. A select of a domain from the root asks for
        // one of the two big trees, one for a node gets nodeSummary if there is one, and the rest
        // are looked up by their first root id. The order counts, since a node with a summary set
        // is not looked for in db.
        db.onSelect = [this](const dbms::Tql_Select_Data& s) -> Tree {
            const tql::select_node_t& p = *s.pattern;
            const tql::id_t& root = s.root_ids.front();
            if (root == kRoot && p.class_ == classid::Domain) {
                // Both trees start at the root domain, so the first child of the pattern decides:
                // a user there means the recipient, anything else the target. A copy goes out
                // because the test keeps its tree and the pointers into it.
                const bool forUser = !p.next.empty() && p.next.front()->class_ == classid::User;
                const Tree& t = forUser ? recipient : target;
                return t ? std::make_unique<tql::select_result_t>(*t) : nullptr;
            }
            if (p.class_ == classid::Node && nodeSummary) {
                // Only the children the select asks for.
                auto copy = std::make_unique<tql::select_result_t>(*nodeSummary);
                // Children of a class the pattern does not name are dropped. If the summary holds
                // ScoreInfo and NodeSummary and the pattern asks for CheckGroup, the answer is the
                // bare node.
                std::erase_if(copy->children, [&](const auto& c) {
                    for (const auto& n : p.next)
                        if (n->class_ == c->class_) return false;
                    return true;
                });
                return copy;
            }
            auto it = db.objects.find(root);
            if (it == db.objects.end()) return nullptr;
            return std::make_unique<tql::select_result_t>(it->second);
        };
    }

    // A node summary answer with the two id lists.
    void summary(const std::vector<tql::id_t>& unknown, const std::vector<tql::id_t>& bad) {
        // Replaces an earlier summary as a whole. Both lists may be empty, which gives a summary
        // with nothing to report.
        nodeSummary = object(classid::Node, kNode);
        addScore(*nodeSummary, 12);
        tql::select_result_t& s = add(*nodeSummary, object(classid::NodeSummary, {1, 1021}));
        ids(s, cp::unknownChecks, unknown);
        ids(s, cp::badChecks, bad);
    }

    // Incident entries (severity, text, time) as the series' answer.
    void incidents(const tql::id_t& id,
                   const std::vector<std::tuple<uint32_t, std::string, int64_t>>& entries) {
        dbms::Return_TSDB_Get_Data_Data r;
        // Marks the series as one of incidents. The log table refuses an answer with another type,
        // so the number has to go with the interval class used below.
        r.data_type = 4;
        // The entries keep the order in which they are given, and callers pass them oldest first.
        // An empty list stores an answer without data, which the log table reports as "No data".
        for (const auto& [sev, msg, t] : entries) {
            auto i = std::make_unique<tsdb::data_interval_incident_t>();
            i->sev = sev;
            i->msg = msg;
            i->itime = t;
            r.data.emplace_back(std::move(i));
        }
        data[id] = std::move(r);
    }

    // The newest record of a series for the "last value" reads. Besides the plain case it can give
    // a record without good samples (ngood 0), one of another type, or an error status in st.
    void value(const tql::id_t& id, float avg, uint32_t ngood = 1, int32_t type = 5,
               int32_t st = 0) {
        dbms::Return_TSDB_Get_Latest_Data_Record_Data r;
        r.status = st;
        r.data_type = type;
        auto c = std::make_unique<tsdb::data_interval_continuous_t>();
        c->avg = avg;
        c->ngood = ngood;
        r.data = tsdb::interval_ptr(std::move(c));
        latest[id] = std::move(r);
    }
};

}  // namespace alerttest
