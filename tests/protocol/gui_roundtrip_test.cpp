// Every top-level message of the query, object, time-series and grid tables
// and every envelope alternative, filled, through both forms.
#include <gtest/gtest.h>

#include <set>

#include "protocol/gui_protocol.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

const guiProtocol kGui;

class GuiRoundTrip : public ::testing::TestWithParam<bool> {};

// One run covers one form. Each sample goes from value to octets to value and back to octets, so
// the first octets serve as the reference for both the reread message and its clone.
TEST_P(GuiRoundTrip, EveryMessageReadsBackEqualAndWritesTheSameOctets) {
    const bool legacy = GetParam();
    for (const test::GuiSample& s : test::guiSamples()) {
        // The samples share this one test, so the trace is what tells which of them failed.
        SCOPED_TRACE(s.name);
        const std::vector<uint8_t> octets = encode(*s.message, legacy);
        std::unique_ptr<BerValue> back;
        try {
            back = test::decode(kGui, octets, legacy);
        } catch (const EBer& e) {
            // FAIL and the ASSERT below return from the test body, so a sample that can't be read
            // ends the run for this form. The EXPECT checks let later samples go on.
            FAIL() << e.toString();
        }
        ASSERT_NE(back, nullptr);
        // For an envelope this compares only Request or Response, not the alternative inside; that
        // is left to isEqual.
        EXPECT_EQ(typeid(*back), typeid(*s.message));
        EXPECT_TRUE(back->isEqual(*s.message));
        // Asked from both sides, since isEqual runs on the left object and one direction alone
        // would not show an asymmetry.
        EXPECT_TRUE(s.message->isEqual(*back));
        EXPECT_EQ(encode(*back, legacy), octets);
        // A deep copy writes the same.
        EXPECT_EQ(encode(*back->clone(), legacy), octets);
        // The top-level tag is the same in both forms; the other form's
        // reader refuses every message that holds a form-dependent tag.
        const std::vector<uint8_t> other = encode(*s.message, !legacy);
        EXPECT_EQ(other[0], octets[0]);
        // When both forms give the same octets there is nothing for the other reader to refuse, so
        // the check is skipped.
        if (other != octets) {
            EXPECT_NE(test::decodeError(kGui, octets, !legacy), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, GuiRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Current"; });

TEST(GuiRoundTripTable, CoversEveryTopLevelMessageAndAlternative) {
    std::set<std::string> names;
    // The set folds repeated names, so a count of 1 proves presence, not that a name is used once.
    // Names outside the list go unnoticed.
    for (const test::GuiSample& s : test::guiSamples()) names.insert(s.name);
    for (const char* name : {"SelectReq",
                             "EraseReq",
                             "UpdateReq",
                             "CreateReq",
                             "ForgetReq",
                             "GetDataReq",
                             "PutDataReq",
                             "GetLastDataReq",
                             "CallReq",
                             "SelectResp",
                             "EraseResp",
                             "UpdateResp",
                             "CreateResp",
                             "ForgetResp",
                             "GetDataResp",
                             "PutDataResp",
                             "ErrorResp",
                             "GetLastDataResp",
                             "CallResp",
                             "GridMessage",
                             "GSLKeepAlive",
                             "GSLNonce",
                             "GSLSignedNonce",
                             "GridPropertyList",
                             "GridDataIntervalList",
                             "ServerTimeReq",
                             "ServerTimeResp",
                             "UpgradeReq",
                             "UpgradeResp"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

}  // namespace
}  // namespace protocol
