// The front end's own invariants end the process with an assertion; one
// table of them. (What a peer sends never reaches one: see the bad-input
// cases of the protocol state tests.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "io/selector.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/protocol_state.h"
#include "tests/io/fakes.h"
#include "tests/server/socketio/harness.h"

namespace {

using sockettest::memoryState;

// Does nothing, since the case that registers it ends while registering and no reply is delivered.
void ignoreReply(ProtocolState*, const queues::event&, int32_t, int32_t) {}

// The message is a regular expression searched for in the dying process's error output, so the
// parentheses in the cases are escaped. gtest runs the function in a child process, so the states
// and selectables it leaves behind do not reach the next case.
struct DeathCase {
    const char* label;
    std::function<void()> run;
    const char* message;
};

// gtest finds this by argument lookup and prints the label for a failed case; without it the
// struct would be shown as raw bytes.
void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.label; }

class Assertions : public ::testing::TestWithParam<DeathCase> {};

TEST_P(Assertions, EndTheProcess) {
    const DeathCase& c = GetParam();
    EXPECT_DEATH(c.run(), std::string("Assertion failed: ") + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Invariants, Assertions,
    ::testing::Values(DeathCase{"DestroyedWhileWatched",
                                [] {
                                    // Nothing aborts the state before the delete, so it is still
                                    // on the selector when its destructor looks.
                                    BerProtocolState* s = memoryState();
                                    delete s;
                                },
                                "on_selector not empty in Connection::~Connection\\(\\)"},
                      DeathCase{"InFlightCountBelowTheConnections",
                                [] {
                                    BerProtocolState* s = memoryState();
                                    // The state accounts for 3 results, but the process-wide count
                                    // is then forced down to 1, so the state's share no longer
                                    // fits into it.
                                    s->addInFlight(3);
                                    frontend::inflightResults = 1;
                                    // Takes the state off the selector first; otherwise the delete
                                    // would end with the assertion of the case above.
                                    s->abort();
                                    delete s;
                                },
                                "In-flight result accounting mismatch"},
                      DeathCase{"MoreInFlightRemovedThanAdded",
                                [] {
                                    BerProtocolState* s = memoryState();
                                    s->addInFlight(3);
                                    // One more than was added: 4 out of 3.
                                    s->removeInFlight(4);
                                },
                                "In-flight result accounting mismatch"},
                      DeathCase{"DuplicateAsyncSerial",
                                [] {
                                    sockettest::FakeParent parent;
                                    BerProtocolState* s = memoryState();
                                    // The first registration gets some serial n and keeps it in
                                    // use. Setting the queue back to n - 1 makes the next
                                    // registration draw n again, which is still taken.
                                    const int32_t serial =
                                        socketio::registerAsyncRequest(0, s, &ignoreReply, 0, true);
                                    parent.queue().setSerial(serial - 1);
                                    socketio::registerAsyncRequest(0, s, &ignoreReply, 0, true);
                                },
                                "Unable to get unique event ID for async req"},
                      DeathCase{"ConnectDoneOnTheBase",
                                [] {
                                    BerProtocolState* s = memoryState();
                                    // The state inherits this method from ProtocolState, whose own
                                    // version does nothing but assert.
                                    s->nonblocking_connect_done();
                                },
                                "ProtocolState::nonblocking_connect_done invoked"},
                      DeathCase{"ReadySelectableWithoutAKey",
                                [] {
                                    // The keyed selector notes a key for what is added through its
                                    // own add(). Adding through the base class skips that, so
                                    // poll() meets a selectable it has no key for.
                                    io::Selector<ProtocolState*> selector;
                                    iotest::FakeSelectable stray("stray selectable", true);
                                    // Registered behind the keyed selector's back.
                                    static_cast<io::SelectorBase&>(selector).add(&stray, nullptr);
                                    selector.poll();
                                },
                                "pollImpl gave unknown selectable stray selectable"},
                      DeathCase{"PriorityOutOfRange",
                                [] {
                                    iotest::FakeSelectable s("S");
                                    // The other cases here add with priorities 1 and 2; 4 lies
                                    // past the end of the range.
                                    socketio::selector().add(&s, nullptr, 4);
                                },
                                "PrioritySelector::add\\(\\): priority 4 out of range"},
                      DeathCase{
                          "WatchedTwiceBehindTheStatesBack",
                          [] {
                              // memoryState() has already put the input on the selector, so this
                              // direct add is the second. The expected text spells out the input's
                              // nested streams.
                              BerProtocolState* s = memoryState();
                              socketio::selector().add(&s->inputSelectable(), s, 1);
                          },
                          "Added selectable BerReader\\(CryptoIStream\\(QuietIStream\\)\\) twice"},
                      DeathCase{"RemovedTwice",
                                [] {
                                    iotest::FakeSelectable s("S");
                                    socketio::selector().add(&s, nullptr, 2);
                                    // This removal is the proper one and passes; the assertion
                                    // belongs to the repeat.
                                    socketio::selector().remove(&s);
                                    socketio::selector().remove(&s);
                                },
                                "Selectable already removed"},
                      DeathCase{"LookupInATreeNotBuilt",
                                [] {
                                    // A node made by default has a null id, which the lookup
                                    // refuses before it can search for "Top".
                                    socketio::HierarchyNode root;
                                    socketio::lookupDomainPath(root, "Top");
                                },
                                "Null ID in hierarchy"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
