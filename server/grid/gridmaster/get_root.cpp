/*
 * Resolves a dotted domain path to an object id for a station that asks to mount it. start does
 * the whole job in one go: it splits the path, selects a matching chain of domains, walks down the
 * result and consults the export table. Each refusal goes through fail, so the caller gets the
 * same answer whichever step refused, while the master's log names the reason.
 */
#include "server/grid/gridmaster/get_root.h"

#include <vector>

#include "common/errors.h"
#include "common/property.h"
#include "common/text_parse.h"
#include "server/grid/gridmaster/master.h"

namespace gridmaster {

namespace {

constexpr uint32_t kNameProperty = 51;
constexpr uint32_t kMountRefused = 3;

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Creates a new handler for each call. Factory and handlers hold only a reference to the Master,
// which must outlive them.
class Factory final : public grpc::rpc_handler_factory_base_t {
  public:
    explicit Factory(Master& master) : master_(master) {}
    std::unique_ptr<grpc::RPCHandlerBase> create(int32_t inr, uint32_t callerGid,
                                                 const std::string& args) override {
        return std::make_unique<RPCgetRoot>(master_, inr, callerGid, args);
    }

  private:
    Master& master_;
};

}  // namespace

std::unique_ptr<grpc::rpc_handler_factory_base_t> getRootFactory(Master& master) {
    return std::make_unique<Factory>(master);
}

RPCgetRoot::RPCgetRoot(Master& master, int32_t inr, uint32_t callerGid, const std::string& octets)
    : RPCHandler(inr, callerGid, octets), master_(master) {}

void RPCgetRoot::fail() {
    auto failure = std::make_unique<protocol::GetRootFailure>();
    failure->code = 0;
    failure->error = kMountRefused;
    // release passes ownership to result->result, so the local pointer no longer deletes the
    // object.
    result->result.reset(failure.release());
}

grpc::progress_t RPCgetRoot::start() {
    const std::string& path = args->path;
    const std::string gid = tql::gidToString(callerGid);
    const std::vector<std::string> components = splitToList(path, '.', false);

    // One Domain node per component, each matching its name, below the
    // node of the root domain.
    auto pattern = tql::select_node_t::create(cls::Domain, 0);
    // tail is a borrowed pointer to the deepest node so far. For the components a and b the chain
    // becomes root, a, b; with no components it is the root alone.
    tql::select_node_t* tail = pattern.get();
    for (const std::string& component : components) {
        tql::condition_t name;
        name.prop = tql::property_ptr(
            std::make_unique<tql::property_string_t>(kNameProperty, component));
        name.rel_op = tql::REL_EQ;
        auto child = tql::select_node_t::createWithWhere(cls::Domain, {name}, 0);
        // Taken before the move empties child; the node itself then lives on under its parent, so
        // the pointer stays good while the pattern is being built.
        tql::select_node_t* added = child.get();
        tail->addNext(std::move(child));
        tail = added;
    }

    std::unique_ptr<tql::select_result_t> found;
    try {
        // The pattern is given away here, so tail must not be used after this call.
        found = tqlutil::selectOne(tql::id_t{0, 1}, std::move(pattern), 0, master_.env().database());
    } catch (const errors::tql&) {
        master_.log("Got TQL error while resolving get_root(" + path + ") from " + gid);
        fail();
        return grpc::kFinished;
    }

    const tql::select_result_t* current = found.get();
    // Before pass i, current is the domain reached after i components, starting from the root. If
    // a exists but a.b does not, the second pass finds no child and refuses. A null result skips
    // the loop and is refused after it.
    for (size_t i = 0; current != nullptr && i < components.size(); ++i) {
        if (current->children.empty() || !current->children.front()) {
            master_.log("Failure traversing domain path: " + quoted(path) +
                        " - failing mount request");
            fail();
            return grpc::kFinished;
        }
        current = current->children.front().get();
    }
    if (current == nullptr) {
        master_.log("Cannot locate requested domain path: " + quoted(path) +
                    " - failing mount request");
        fail();
        return grpc::kFinished;
    }

    // Only the last domain's own stations count, not those of the domains passed on the way. A
    // domain without an entry yields an empty set and is refused by the same test.
    if (exportStationsOf(master_.exports(), current->id).count(callerGid) == 0) {
        master_.log("Station " + gid + " not found in export lists on path: " + quoted(path));
        fail();
        return grpc::kFinished;
    }
    auto success = std::make_unique<protocol::GetRootSuccess>();
    success->rootId = tql::id_t::toString(current->id);
    result->result.reset(success.release());
    master_.log("Station " + gid + " allowed to mount " + path);
    return grpc::kFinished;
}

grpc::progress_t RPCgetRoot::next(const grpc::progress_t&, const queues::event&) {
    // start never waits, so a reply for this handler is a fault of the
    // registry; it fails this call only.
    throw grpc::procedure_error("getRoot next called");
}

}  // namespace gridmaster
