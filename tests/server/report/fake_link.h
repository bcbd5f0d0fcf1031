// A database link of the test's own: it keeps every creation it is asked
// for, answers selects from a canned list and refuses on request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace reporttest {

// One accepted creation: the request's parent, class and properties, with the id that the fake
// assigned to it.
struct Created {
    tql::id_t parent;
    uint32_t class_ = 0;
    tql::property_vector properties;
    tql::id_t id;

    const tql::property_t* find(uint32_t property) const {
        for (const auto& p : properties)
            if (p->name == property) return p.get();
        return nullptr;
    }
    // A string that is not null is returned as it stands; other values go through toString. A
    // missing property gives a marker text, so a comparison fails without a crash.
    std::string text(uint32_t property) const {
        const tql::property_t* p = find(property);
        if (p == nullptr) return "<absent>";
        if (p->type() == tql::property_string_t::code_ && !p->is_null)
            return static_cast<const tql::property_string_t*>(p)->value;
        return p->toString();
    }
};

class FakeLink {
  public:
    FakeLink() {
        // Both functions capture this, so the link must not be used after its FakeLink is gone,
        // and a copied FakeLink would still act on the first one.
        link.create = [this](const dbms::Tql_Create_Data& request) {
            dbms::Return_Tql_Create_Data reply;
            if (refuseStatus != 0) {
                reply.status = refuseStatus;
                tql::message_t m;
                m.msg = refuseText;
                reply.details.push_back(m);
                return reply;
            }
            Created c;
            c.parent = request.parent_id;
            c.class_ = request.class_;
            c.properties = request.properties;
            // Ids run from 5.100 upwards in order of creation, so a later request can name an
            // earlier folder as its parent.
            c.id = tql::id_t{5, static_cast<uint32_t>(100 + created.size())};
            reply.new_id = c.id;
            created.push_back(std::move(c));
            return reply;
        };
        link.select = [this](const dbms::Tql_Select_Data& request) {
            selects.push_back(request);
            dbms::Return_Tql_Select_Data reply;
            // Once the list is used up, a select still succeeds but returns no objects, just as
            // for a null entry.
            if (!answers.empty()) {
                if (answers.front())
                    reply.res.emplace_back(
                        std::make_unique<tql::select_result_t>(*answers.front()));
                answers.erase(answers.begin());
            }
            return reply;
        };
    }

    tqlutil::dbms_link link;
    std::vector<Created> created;
    std::vector<dbms::Tql_Select_Data> selects;
    // One per select, in order; a null entry answers nothing.
    std::vector<std::unique_ptr<tql::select_result_t>> answers;
    // Any value but 0 makes creations fail with refuseText and leaves them unrecorded; selects do
    // not look at it.
    int32_t refuseStatus = 0;
    std::string refuseText;
};

}  // namespace reporttest
