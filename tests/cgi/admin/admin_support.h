// What the administration page tests share: the node configuration tests'
// scripted server and fixture, answers of the time-series requests, and
// builders of the status children the pages read.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "protocol/messages_data.h"
#include "cgi/widgets/table.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"

namespace admintest {

using nodeconfigtest::contains;
using nodeconfigtest::inOrder;
using nodeconfigtest::occurrences;
using nodeconfigtest::pattern;
using nodeconfigtest::Seen;
using test::O;

inline constexpr uint32_t kStatus = 0x10005;

// The body pass without line breaks or indentation, so that texts read as
// ">label<".
inline std::string compact(cgi::content* widget) {
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    widget->render(out, state, cgi::style());
    return out.str();
}

// Whether a link goes to exactly that page path.
inline bool linksTo(const std::string& link, const std::string& pagePath) {
    const std::string mark = "path=" + pagePath;
    const std::size_t at = link.find(mark);
    if (at == std::string::npos) return false;
    const std::size_t end = at + mark.size();
    return end == link.size() || link[end] == '&';
}

// The series a time-series request asks for, "" for any other request.
inline std::string dataSeries(const Seen& seen, std::string* object = nullptr) {
    const auto* last = dynamic_cast<const protocol::GetLastDataReq*>(seen.body);
    if (last == nullptr) return "";
    if (object != nullptr) *object = last->object;
    return last->property;
}

inline protocol::BerValue* lastEnum(int32_t start, uint32_t mask) {
    auto* answer = new protocol::GetLastDataResp;
    answer->dataType = 3;
    answer->data = std::make_unique<protocol::DataInterval>();
    auto* record = new protocol::DataIntervalEnum;
    record->start = start;
    record->end = start + 60;
    record->mask = mask;
    answer->data->data.reset(record);
    return answer;
}
inline protocol::BerValue* lastIncident(const std::string& text) {
    auto* answer = new protocol::GetLastDataResp;
    answer->dataType = 4;
    answer->data = std::make_unique<protocol::DataInterval>();
    auto* record = new protocol::DataIntervalIncident;
    record->time = 1000;
    record->text = text;
    answer->data->data.reset(record);
    return answer;
}
inline O score(uint32_t status) {
    O info("ScoreInfo", "");
    info.enumeration("status", kStatus, status);
    return info;
}

}  // namespace admintest
