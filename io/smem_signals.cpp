/*
 * Builds, serializes, classifies and prints the 8-byte signals. A sender makes a record with
 * valued or control, and encode lays it out; decode takes whatever bits arrive, so it is
 * signalKind that sorts out undefined ones. Nothing here keeps state between calls.
 */
#include "io/smem_signals.h"

#include "common/errors.h"
#include "io/smem_pool.h"

namespace io {

namespace {

// Indexed by signal_type_t, so the order must follow that enum.
const char* const kTypeNames[] = {
    "Undefined",      "MessageAt",   "AckMessageAt", "ExtraOffset",  "ExtraSize",
    "RequestPeer",    "IAmUp",       "SiblingAt",    "InitShutdown", "AckShutdown",
    "ExtraSiblingId", "SiblingDied", "Probe",        "ProbeAnswer",
};

struct CodeEntry {
    uint32_t code;
    signal_type_t type;
};

// Each code is a multiple of 8, which leaves bits 0-2 at the control kind; a code of 20 would read
// as ExtraSize.
constexpr CodeEntry kCodes[] = {
    {smem::CODE_REQUEST_PEER, MT_RequestPeer}, {smem::CODE_I_AM_UP, MT_IAmUp},
    {smem::CODE_SIBLING_AT, MT_SiblingAt},     {smem::CODE_INIT_SHUTDOWN, MT_InitShutdown},
    {smem::CODE_ACK_SHUTDOWN, MT_AckShutdown}, {smem::CODE_EXTRA_SIBLING_ID, MT_ExtraSiblingId},
    {smem::CODE_SIBLING_DIED, MT_SiblingDied}, {smem::CODE_PROBE, MT_Probe},
    {smem::CODE_PROBE_ANSWER, MT_ProbeAnswer},
};

}  // namespace

smem_signal_t smem_signal_t::valued(smem::SignalKindBits kind, uint64_t value, int32_t from) {
    // The low 3 bits must be free for the kind: 8192 as MessageAt becomes word 8193, and value()
    // gives 8192 again.
    if ((value & 7) != 0 || value > UINT32_MAX)
        error::assertFail("Signal value " + std::to_string(value) +
                          " is not an 8-aligned 32-bit value");
    return smem_signal_t{static_cast<uint32_t>(value) | kind, from};
}

smem_signal_t smem_signal_t::control(smem::ControlCode code, int32_t argument, int32_t from) {
    // Unsigned arithmetic wraps, so a negative argument survives: -1 with code 56 gives
    // 0xFFFFFF38, which argument() shifts back to -1. The argument has 24 bits, sign included.
    return smem_signal_t{static_cast<uint32_t>(argument) * 256u + code, from};
}

void smem_signal_t::encode(uint8_t* out) const {
    smem::store32(out, word);
    smem::store32(out + 4, static_cast<uint32_t>(from));
}

smem_signal_t smem_signal_t::decode(const uint8_t* in) {
    return smem_signal_t{smem::load32(in), static_cast<int32_t>(smem::load32(in + 4))};
}

signal_type_t signalKind(const smem_signal_t& s) {
    switch (s.word & 7) {
        case smem::KIND_MESSAGE_AT:
            return MT_MessageAt;
        case smem::KIND_ACK_MESSAGE_AT:
            return MT_AckMessageAt;
        case smem::KIND_EXTRA_OFFSET:
            return MT_ExtraOffset;
        case smem::KIND_EXTRA_SIZE:
            return MT_ExtraSize;
        case smem::KIND_CONTROL:
            for (const CodeEntry& e : kCodes) {
                if ((s.word & 0xff) == e.code) return e.type;
            }
            return MT_Undefined;
        default:
            return MT_Undefined;
    }
}

std::string signalToString(const smem_signal_t& s) {
    signal_type_t type = signalKind(s);
    if (type == MT_Undefined) return kTypeNames[MT_Undefined];
    // Relies on the enum placing the four valued types before the control types.
    uint32_t value = type <= MT_ExtraSize ? s.value() : static_cast<uint32_t>(s.argument());
    return std::string(kTypeNames[type]) + "(" + std::to_string(value) +
           ") [from:" + std::to_string(s.from) + "]";
}

}  // namespace io
