/*
 * Checks how inter-sibling signals are classified, printed and laid out as bytes. A table of
 * signals runs through signalKind and signalToString, one test per row, and covers value signals,
 * control signals and raw words that must come out undefined. A separate test fixes the eight-byte
 * record and its round trip through encode and decode.
 */
#include "io/smem_signals.h"

#include <gtest/gtest.h>

#include "tests/param_names.h"

namespace io {
namespace {

struct TextCase {
    smem_signal_t signal;
    signal_type_t type;
    // Compared in full with the printed signal, and also the source of the row's test name.
    const char* text;
};

class SignalTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SignalTextTest, KindAndText) {
    const TextCase& c = GetParam();
    EXPECT_EQ(signalKind(c.signal), c.type);
    // The argument prints unsigned while the sender keeps its sign: argument -2 gives
    // SiblingDied(4294967294), yet sender -3 gives [from:-3].
    EXPECT_EQ(signalToString(c.signal), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalTextTest,
    ::testing::Values(TextCase{smem_signal_t::valued(smem::KIND_MESSAGE_AT, 8192, 12), MT_MessageAt,
                               "MessageAt(8192) [from:12]"},
                      TextCase{smem_signal_t::valued(smem::KIND_ACK_MESSAGE_AT, 4096, -3),
                               MT_AckMessageAt, "AckMessageAt(4096) [from:-3]"},
                      TextCase{smem_signal_t::valued(smem::KIND_EXTRA_OFFSET, 0xfffffff8u, 0),
                               MT_ExtraOffset, "ExtraOffset(4294967288) [from:0]"},
                      TextCase{smem_signal_t::valued(smem::KIND_EXTRA_SIZE, 65536, 0), MT_ExtraSize,
                               "ExtraSize(65536) [from:0]"},
                      TextCase{smem_signal_t::control(smem::CODE_REQUEST_PEER, 4, 2),
                               MT_RequestPeer, "RequestPeer(4) [from:2]"},
                      TextCase{smem_signal_t::control(smem::CODE_I_AM_UP, 0, 3), MT_IAmUp,
                               "IAmUp(0) [from:3]"},
                      TextCase{smem_signal_t::control(smem::CODE_SIBLING_AT, 2, 0), MT_SiblingAt,
                               "SiblingAt(2) [from:0]"},
                      TextCase{smem_signal_t::control(smem::CODE_INIT_SHUTDOWN, 5, 5),
                               MT_InitShutdown, "InitShutdown(5) [from:5]"},
                      TextCase{smem_signal_t::control(smem::CODE_ACK_SHUTDOWN, 5, 0),
                               MT_AckShutdown, "AckShutdown(5) [from:0]"},
                      TextCase{smem_signal_t::control(smem::CODE_EXTRA_SIBLING_ID, 9, 0),
                               MT_ExtraSiblingId, "ExtraSiblingId(9) [from:0]"},
                      TextCase{smem_signal_t::control(smem::CODE_SIBLING_DIED, -2, 0),
                               MT_SiblingDied, "SiblingDied(4294967294) [from:0]"},
                      TextCase{smem_signal_t::control(smem::CODE_PROBE, 0, 0), MT_Probe,
                               "Probe(0) [from:0]"},
                      TextCase{smem_signal_t::control(smem::CODE_PROBE_ANSWER, 0, 4),
                               MT_ProbeAnswer, "ProbeAnswer(0) [from:4]"},
                      TextCase{smem_signal_t{5, 1}, MT_Undefined, "Undefined"},
                      TextCase{smem_signal_t{7 + 64, 1}, MT_Undefined, "Undefined"},
                      TextCase{smem_signal_t{8, 1}, MT_Undefined, "Undefined"},
                      TextCase{smem_signal_t{256 + 80, 1}, MT_Undefined, "Undefined"}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
        // The undefined rows share one text, and GoogleTest requires unique names within a suite,
        // so their word is appended: 7 + 64 ends in _word71. A new undefined row therefore needs a
        // word of its own.
        std::string name = testnames::fromLabel(info.param.text);
        if (info.param.type == MT_Undefined)
            name += "_word" + std::to_string(info.param.signal.word);
        return name;
    });

TEST(SignalTest, RecordIsLittleEndianWordThenSender) {
    smem_signal_t s = smem_signal_t::control(smem::CODE_SIBLING_DIED, -2, 0x01020304);
    // Minus two times 256 is 0xfffffe00, and the remaining low byte is 0x38. argument() has to
    // bring the sign back as well.
    EXPECT_EQ(s.word, 0xfffffe38u);
    EXPECT_EQ(s.argument(), -2);
    uint8_t bytes[8];
    s.encode(bytes);
    // The four bytes of the sender all differ, so a swapped order in either half of the record
    // would show up here.
    const uint8_t want[8] = {0x38, 0xfe, 0xff, 0xff, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), std::vector<uint8_t>(want, want + 8));
    EXPECT_EQ(smem_signal_t::decode(bytes), s);
    // Second round trip with a negative sender and an unsigned value, reusing the same buffer.
    smem_signal_t m = smem_signal_t::valued(smem::KIND_MESSAGE_AT, 8192, -1);
    m.encode(bytes);
    EXPECT_EQ(smem_signal_t::decode(bytes).from, -1);
    EXPECT_EQ(smem_signal_t::decode(bytes).value(), 8192u);
}

}  // namespace
}  // namespace io
