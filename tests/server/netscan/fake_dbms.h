// A database in memory for the scanner's tests: canned select replies in
// order, and every update and create recorded.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "queues/tqlutil.h"

namespace netscan_test {

struct FakeDbms {
    tqlutil::dbms_link link;
    std::deque<dbms::Return_Tql_Select_Data> selectReplies;
    std::vector<dbms::Tql_Select_Data> selects;
    std::vector<dbms::Tql_Update_Data> updates;
    // Status of the next updates, in order; 0 once the list is used up.
    std::deque<int32_t> updateStatus;
    std::vector<dbms::Tql_Create_Data> creates;
    std::deque<int32_t> createStatus;
    std::vector<dbms::Tql_Delete_Data> deletes;
    std::deque<int32_t> deleteStatus;
    uint32_t nextId = 1000;

    FakeDbms() {
        link.select = [this](const dbms::Tql_Select_Data& r) {
            selects.push_back(r);
            if (selectReplies.empty()) return dbms::Return_Tql_Select_Data{};
            dbms::Return_Tql_Select_Data reply = std::move(selectReplies.front());
            selectReplies.pop_front();
            return reply;
        };
        link.update = [this](const dbms::Tql_Update_Data& r) {
            updates.push_back(r);
            dbms::Return_Tql_Update_Data reply;
            if (!updateStatus.empty()) {
                reply.status = updateStatus.front();
                updateStatus.pop_front();
            }
            if (reply.status == 0) {
                reply.new_version = tql::version_t{r.version.first + 1, r.version.second};
            }
            return reply;
        };
        link.create = [this](const dbms::Tql_Create_Data& r) {
            creates.push_back(r);
            dbms::Return_Tql_Create_Data reply;
            if (!createStatus.empty()) {
                reply.status = createStatus.front();
                createStatus.pop_front();
            }
            if (reply.status == 0) {
                reply.new_id = tql::id_t{r.class_, nextId++};
                reply.new_version = tql::version_t{1, 0};
            }
            return reply;
        };
        link.deleteObject = [this](const dbms::Tql_Delete_Data& r) {
            deletes.push_back(r);
            dbms::Return_Tql_Delete_Data reply;
            if (!deleteStatus.empty()) {
                reply.status = deleteStatus.front();
                deleteStatus.pop_front();
            }
            return reply;
        };
    }

    void reply(std::vector<tql::select_result_t> results) {
        dbms::Return_Tql_Select_Data r;
        for (auto& result : results)
            r.res.emplace_back(std::make_unique<tql::select_result_t>(result));
        selectReplies.push_back(std::move(r));
    }
};

}  // namespace netscan_test
