// Selections that follow objects of the database: a subscriber sends one
// subscribed TQL select and files itself under the request's serial in a
// process-wide registry, so that the program's dispatcher can hand every
// select answer to its owner and acknowledge it. The GID subscriber is the
// one every station-bound program needs: it keeps this station's GID from
// the grid configuration below the root domain.
//
// The patch functions keep a stored select result equal to the database's
// view from the patches and delete patches that follow the first answer.
//
// Single-threaded: the program's event loop only.
#pragma once

#include <cstdint>
#include <memory>

#include "common/deep_ptr.h"
#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/event.h"
#include "queues/tql_payloads.h"

namespace tql {

class Subscriber {
  public:
    Subscriber() = default;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    // Leaves the registry; the database is not told (no forget is sent).
    virtual ~Subscriber();

    // Hands a select answer to the subscriber registered under its serial,
    // then acknowledges it; false, and nothing acknowledged, when none is.
    static bool dispatch(queues::event& e);

    int32_t serial() const { return serial_; }

  protected:
    // Sends the select on the parent queue under the queue's next serial:
    // buildSelect fills the request, whose flags then gain the subscription
    // and acknowledge bits (5). With wait, the answer is awaited (other
    // events stay queued for the loop), handed to onReply and acknowledged.
    // Derived constructors call it.
    void subscribe(bool wait);

    virtual void buildSelect(dbms::Tql_Select_Data& select) = 0;
    virtual void onReply(dbms::Return_Tql_Select_Data& reply) = 0;

  private:
    int32_t serial_ = 0;
};

// This station's GID, kept up to date; 0 while the grid configuration has
// none.
class GIDSubscriber : public Subscriber {
  public:
    // Waits for the first answer: the GID is known on return.
    GIDSubscriber();
    uint32_t gid() const { return gid_; }

  protected:
    void buildSelect(dbms::Tql_Select_Data& select) override;
    // An error status raises error::EFatal "Error in select (<status>[,
    // <first detail>])".
    void onReply(dbms::Return_Tql_Select_Data& reply) override;

  private:
    uint32_t gid_ = 0;
};

// The root domain with its grid configuration object (all its properties):
// the pattern of every selection of the station's own grid settings.
std::unique_ptr<select_node_t> gridConfigurationPattern();
// The id of the root domain.
const id_t& rootDomainId();

// Applies a select patch for object x: the stored tree takes over the
// patch's nodes (the patch slot may be left partly empty). An empty stored
// slot takes the whole patch. A patch whose root is not the stored root's
// id is an assertion failure. Returns true when a marked branch (tag -1)
// was merged and no stale copy of x was found elsewhere.
bool applySelectPatch(deep_ptr<select_result_t>& stored, const id_t& x,
                      deep_ptr<select_result_t>& patch);
// Removes object x and its subtree; the whole tree when x is the root.
// True when something was removed.
bool applySelectDeletePatch(deep_ptr<select_result_t>& stored, const id_t& x);
// Removes object x from below node (x must not be node itself). True when
// it was found.
bool pruneObject(select_result_t& node, const id_t& x);

}  // namespace tql
