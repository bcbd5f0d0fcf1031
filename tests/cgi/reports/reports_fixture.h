// The report pages against the scripted server of the page tests: the
// session's root is 1.1, its domain 1.2 and its user 1.3. Writes are
// granted unless a test takes the form token away; the writes a page sent
// are read back with their properties.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/request.h"
#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "tests/cgi/admin/page_fixture.h"
#include "tql/value_codec.h"

namespace reportstest {

using test::O;

inline constexpr uint32_t kFolderType = 0x10015;

// One write the page sent: "Create" / "Update" / "Delete", the parent or
// the object, the class or the version, and the properties.
struct SentWrite {
    std::string kind;
    std::string target;
    std::string classOrVersion;
    std::vector<protocol::Property> properties;
    const protocol::Property* find(const std::string& name) const {
        for (const auto& p : properties)
            if (p.name == name) return &p;
        return nullptr;
    }
};

class ReportsTest : public admintest::PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        cgi::formFields().clear();
        comquery::grantWrites(true);
    }
    void TearDown() override {
        cgi::formFields().clear();
        comquery::grantWrites(false);
        PageTest::TearDown();
    }
    static cgi::pagepath path(const std::string& query) {
        return cgi::pagepath::fromQuery("path=" + query);
    }
    void answerUpdate(const std::string& version) {
        auto* a = new protocol::UpdateResp;
        a->newVersion = version;
        peer.answer(serial++, a);
    }
    void answerCreate(const std::string& id) {
        auto* a = new protocol::CreateResp;
        a->newId = id;
        a->newVersion = "1";
        peer.answer(serial++, a);
    }
    void answerError(int32_t code, const std::vector<std::string>& texts = {}) {
        auto* a = new protocol::ErrorResp;
        a->code = code;
        for (const std::string& t : texts) a->messages.push_back(t);
        peer.answer(serial++, a);
    }
    void answerIncidents(const std::vector<std::pair<int32_t, std::string>>& records,
                         int32_t type = 4) {
        auto* data = new protocol::GetDataResp;
        data->dataType = type;
        for (const auto& [t, text] : records) {
            auto interval = std::make_unique<protocol::DataInterval>();
            dataquery::setIncident(*interval, t, 2, text);
            data->intervals.emplace_back(std::move(interval));
        }
        peer.answer(serial++, data);
    }
    // Reads what was sent since the last call: the selects into `sent`,
    // the writes into the result.
    std::vector<SentWrite> writes(std::vector<statustest::SentSelect>* sent = nullptr) {
        std::vector<SentWrite> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            ++requestsSeen_;
            if (const auto* u = dynamic_cast<const protocol::UpdateReq*>(request->req.get())) {
                SentWrite w{"Update", u->id, u->version, {}};
                for (const auto& p : u->properties) w.properties.push_back(*p);
                out.push_back(std::move(w));
            } else if (const auto* c =
                           dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
                SentWrite w{"Create", c->parentId, c->className, {}};
                for (const auto& p : c->properties) w.properties.push_back(*p);
                out.push_back(std::move(w));
            } else if (const auto* d =
                           dynamic_cast<const protocol::EraseReq*>(request->req.get())) {
                out.push_back({"Delete", d->id, d->version, {}});
            } else if (const auto* s =
                           dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
                if (sent != nullptr) {
                    sent->push_back(
                        {std::vector<std::string>(s->rootIds.begin(), s->rootIds.end()),
                         s->pattern ? test::dumpPattern(*s->pattern) : ""});
                }
            }
        }
        return out;
    }
    // After a page that left requests unanswered (a test that stops it
    // halfway): the next answer goes to the next request.
    void skipUnanswered() {
        (void)writes();
        serial = requestsSeen_;
    }
    static std::string textOf(const protocol::Property& p) {
        std::string out;
        tql::decode(p, p.type, out);
        return out;
    }
    static std::list<std::string> listOf(const protocol::Property& p) {
        std::list<std::string> out;
        tql::decode(p, p.type, out);
        return out;
    }

  private:
    int32_t requestsSeen_ = 0;
};

}  // namespace reportstest
