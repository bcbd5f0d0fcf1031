// The ring of the write buffers: capacity, the newest and oldest ends, the
// walk from tail to head, and the errors of a full or empty ring.
#include "server/tsdb/store/cyclic_vector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tsdb/store/records.h"

namespace tsdbtest {
namespace {

using tsdb::cyclic_vector;

// The value is read by push and set_head alone; the other operations carry a 0 that is ignored. An
// error's text sits in the same field as a returned number, so a step that should fail is written
// like one that succeeds.
struct Step {
    const char* op;  // push, pop, peek, peek_head, set_head (through peek_head), size
    int value;
    const char* expect;  // what the step returns ("" for none), or the error's text
};

// The contents are compared after the last step, so they also show that a refused push left the
// stored values as they were.
struct RingCase {
    const char* label;
    uint64_t capacity;
    std::vector<Step> steps;
    std::vector<int> contents;  // the walk from tail to head afterwards
};

class Ring : public testing::TestWithParam<RingCase> {};

// Reduces one step to a string. The operation is copied into a std::string so that == compares
// characters and not pointers. push and set_head have no result and fall through to the empty
// string. An ERange from the ring ends only this step, so later steps go on with the same ring.
std::string run(cyclic_vector<int>& ring, const Step& s) {
    try {
        std::string op = s.op;
        if (op == "push") ring.push(s.value);
        if (op == "pop") return std::to_string(ring.pop());
        if (op == "peek") return std::to_string(ring.peek());
        if (op == "peek_head") return std::to_string(ring.peek_head());
        // peek_head gives a reference to the newest element, so the assignment overwrites it in
        // place and moves neither end.
        if (op == "set_head") ring.peek_head() = s.value;
        if (op == "size") return std::to_string(ring.size());
    } catch (const error::ERange& e) {
        return e.message();
    }
    return "";
}

TEST_P(Ring, Steps) {
    const RingCase& c = GetParam();
    // The ring is filled with -1, a value no case pushes, so a walk that strays into an unused
    // slot is visible in the result.
    cyclic_vector<int> ring(c.capacity, -1);
    // The extra slot stays free because head == tail already means empty. With capacity 3, three
    // pushes bring head to 3; a fourth would bring it to (3 + 1) % 4 = 0, which is the tail, and a
    // full ring would look empty.
    EXPECT_EQ(ring.slots(), c.capacity + 1);
    for (size_t i = 0; i < c.steps.size(); ++i)
        EXPECT_EQ(run(ring, c.steps[i]), c.steps[i].expect) << "step " << i << " " << c.steps[i].op;
    std::vector<int> walk;
    // head is the slot after the newest element, so it is excluded, and an empty ring gives no
    // iterations. In the last case the tail is 2 and head is 1: i takes 2, 3 and 0 and collects 3,
    // 4, 5.
    for (uint64_t i = ring.tail(); i != ring.head(); i = (i + 1) % ring.slots())
        walk.push_back(ring.element(i));
    EXPECT_EQ(walk, c.contents);
    EXPECT_EQ(ring.size(), c.contents.size());
}

constexpr const char* kOverflow = "cyclic_vector push overflow";

// Capacity zero leaves one slot, where the next head is (0 + 1) % 1 = 0, again the tail, so even
// the first push overflows. The labels become test names and must be unique, with only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CyclicVector, Ring,
    testing::Values(RingCase{"capacity_three_holds_three",
                             3,
                             {{"push", 1, ""},
                              {"push", 2, ""},
                              {"push", 3, ""},
                              {"push", 4, kOverflow},
                              {"size", 0, "3"},
                              {"peek_head", 0, "3"}},
                             {1, 2, 3}},
                    RingCase{"newest_and_oldest_ends",
                             3,
                             {{"push", 1, ""},
                              {"push", 2, ""},
                              {"push", 3, ""},
                              {"peek_head", 0, "3"},
                              {"peek", 0, "1"},
                              {"pop", 0, "1"},
                              {"size", 0, "2"},
                              {"push", 4, ""},  // into the last slot; head wraps to 0
                              {"push", 5, kOverflow}},
                             {2, 3, 4}},
                    RingCase{"change_through_peek_head_is_popped",
                             3,
                             {{"push", 1, ""},
                              {"push", 2, ""},
                              {"set_head", 7, ""},
                              {"pop", 0, "1"},
                              {"pop", 0, "7"}},
                             {}},
                    RingCase{"capacity_zero_is_always_empty",
                             0,
                             {{"size", 0, "0"}, {"push", 1, kOverflow}, {"size", 0, "0"}},
                             {}},
                    RingCase{"empty_ring_has_three_texts",
                             3,
                             {{"peek", 0, "cyclic_vector const peek underflow"},
                              {"peek_head", 0, "cyclic_vector peek_head underflow"},
                              {"pop", 0, "cyclic_vector pop underflow"},
                              {"push", 1, ""},
                              {"pop", 0, "1"},
                              {"pop", 0, "cyclic_vector pop underflow"}},
                             {}},
                    RingCase{"walk_crosses_the_last_slot",
                             3,
                             {{"push", 1, ""},
                              {"push", 2, ""},
                              {"push", 3, ""},
                              {"pop", 0, "1"},
                              {"pop", 0, "2"},
                              {"push", 4, ""},
                              {"push", 5, ""},
                              {"peek_head", 0, "5"}},
                             {3, 4, 5}}),
    [](const testing::TestParamInfo<RingCase>& info) { return std::string(info.param.label); });

TEST(CyclicVector, KeepsACopyOfAnIncidentsText) {
    // Capacity 2 makes three slots, each starting as the blank record that the last check looks
    // for.
    cyclic_vector<tsdb::incident_record_t> ring(2, tsdb::incident_record_t{});
    tsdb::incident_record_t r{100, 0, 2, "disk full"};
    ring.push(r);
    // Changing the source after the push would show through if the ring held a reference to it.
    r.text = "changed";
    EXPECT_EQ(ring.peek().text, "disk full");
    EXPECT_EQ(ring.pop().text, "disk full");
    // Popping clears nothing: the slot keeps its stale value.
    EXPECT_EQ(ring.element(0).text, "disk full");
    // The single push went into slot 0, so slot 1 still holds the filler from the constructor.
    EXPECT_TRUE(tsdb::is_empty(ring.element(1)));
}

}  // namespace
}  // namespace tsdbtest
