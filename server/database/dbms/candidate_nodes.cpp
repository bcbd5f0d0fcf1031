#include "server/database/dbms/candidate_nodes.h"

#include <memory>
#include <set>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/storage.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/select.h"
#include "server/database/tqlengine/update_watcher.h"

namespace dbms {

namespace {

constexpr uint32_t kNameProperty = 51;
constexpr uint32_t kDomainNameProperty = 230;
// Recursive, and not in the result; and not in the result.
constexpr int32_t kRecursiveHidden = 17;
constexpr int32_t kHidden = 16;
constexpr int32_t kObjectExists = 4;

uint32_t& allowedSlots() {
    static uint32_t slots = 10;
    return slots;
}

// Every candidate node of every domain, also below mount points: the
// domain and mount-point steps stay out of the result, so that all
// candidates hang below the root's node.
std::unique_ptr<tql::select_node_t> countingPattern() {
    auto pattern = tql::select_node_t::create(classid::Domain, kRecursiveHidden);
    pattern->addNext(tql::select_node_t::create(classid::CandidateNode, 0));
    auto mounted = tql::select_node_t::create(classid::MountPoint, kHidden);
    auto below = tql::select_node_t::create(classid::Domain, kRecursiveHidden);
    below->addNext(tql::select_node_t::create(classid::CandidateNode, 0));
    mounted->addNext(std::move(below));
    pattern->addNext(std::move(mounted));
    return pattern;
}

size_t candidateCount() {
    const std::unique_ptr<tql::select_node_t> pattern = countingPattern();
    tqlengine::ResultList results;
    tqlengine::selectRoots(results, {mdb::toId(kRootObject)}, pattern.get(), 0, false);
    if (results.empty() || !results.front()) return 0;
    return results.front()->children.size();
}

bool debugging() { return logEnabled(kLogDbmsDebug); }

// An unregistered agent's check-in that could not be offered as a
// candidate: one a check-in, which anyone may send, under names of its
// own. Who sent it the front end knows, not this program: counted only.
void notAdded(const std::string& line) {
    static logging::LineGate lines(
        "Candidate nodes that could not be added not logged one by one since the last such line");
    if (lines.pass(logging::LineSource::unknown())) log_message(line, 0);
}

}  // namespace

void setAllowedCandidateNodes(uint32_t slots) { allowedSlots() = slots; }

void add_candidate_node(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<queues::ADD_CANDIDATE_NODE>*>(&e);
    if (m == nullptr) error::assertFail("dynamic cast failed");
    const dbms::Add_Candidate_Node_Data& request = m->payload;
    const tql::version_t stamp = versionCounter().next();
    size_t count = 0;
    try {
        count = candidateCount();
    } catch (const errors::tql& x) {
        notAdded("TQL SELECT error in add_candidate_node : (" + std::to_string(x.code()) +
                 "): " + x.message());
        return;
    } catch (const errors::db_anomaly& x) {
        notAdded("TQL SELECT anomaly in add_candidate_node : " + x.message());
        return;
    }
    if (debugging())
        log_message("Number of candidate nodes: " + std::to_string(count), kLogDbmsDebug);
    if (count >= allowedSlots()) {
        // One an unregistered agent's check-in, which anyone may send under
        // names of its own; which peer sent it the front end knows, not
        // this program: they are counted only.
        static logging::LineGate full(
            "Candidate nodes not added for want of a slot not logged one by one since the last "
            "such line");
        if (full.pass(logging::LineSource::unknown()))
            log_message(
                "Tried to add a candidate node, but all slots are used. Remove some candidate "
                "node (e.g. from web interface) or  increase the number of candidate slots in the "
                "server configuration if you want to see the future candidate node additions.",
                0);
        return;
    }
    const std::string domainText = tql::id_t::toString(request.domain_id);
    if (debugging())
        log_message("Got add_candidate_node for node " + request.node_name + " in subdomain " +
                        request.remaining_domain_name + " in domain with id " + domainText,
                    kLogDbmsDebug);
    tqlengine::TqlObjectHandlerRef domain = tqlengine::resolveId(request.domain_id);
    if (!domain) {
        notAdded("Unable to look up domain with id " + domainText + " in for candidate node add");
        return;
    }
    // The empty id when the resolver has none to give.
    const tql::id_t fresh = mdb::toId(dbcache::idResolver().allocateId());
    tql::property_vector values;
    values.push_back(tql::property_string_t::create(kNameProperty, request.node_name));
    values.push_back(
        tql::property_string_t::create(kDomainNameProperty, request.remaining_domain_name));
    domain.reset();
    const size_t level = mdb::engine().transactions.depth();
    mdb::beginTransaction();
    try {
        tqlengine::createUnder(request.domain_id, fresh, classid::CandidateNode, stamp, values, 0);
        if (debugging()) log_message("Created the Candidate node in " + domainText, kLogDbmsDebug);
    } catch (const errors::tql& x) {
        if (x.code() == kObjectExists) {
            if (debugging())
                log_message("Skipping Candidate node addition because it already exists.",
                            kLogDbmsDebug);
        } else {
            notAdded("Tried to add a candidate node but failed because: (" +
                     std::to_string(x.code()) + "): " + x.message());
        }
    }
    while (mdb::engine().transactions.depth() > level + 1) mdb::abortTransaction();
    mdb::endTransaction(false);
}

}  // namespace dbms
