// The signals of the sibling messenger: 8-byte records that one process
// writes into another's FIFO to say that a message waits in the pool, that
// a message was read, where a sibling's area lies, that a process wants to
// shut down, and so on. Message bodies never travel here (smem_pool.h).
//
// Record (little-endian):
//   +0  4 bytes  word: bits 0-2 the kind, the rest the value
//   +4  4 bytes  from: signed sibling id of the sender
//
// Kinds: 0 control signal (bits 0-7 the code, the argument the word shifted
// right by 8 with its sign kept, so word = arg * 256 + code); 1 MessageAt,
// 2 AckMessageAt, 3 ExtraOffset, 4 ExtraSize (the value is the word with
// bits 0-2 cleared: an 8-aligned offset or size); 5-7 undefined.
#pragma once

#include <cstdint>
#include <string>

namespace io {

namespace smem {

inline constexpr std::size_t kSignalSize = 8;

enum SignalKindBits : uint32_t {
    KIND_CONTROL = 0,
    KIND_MESSAGE_AT = 1,
    KIND_ACK_MESSAGE_AT = 2,
    KIND_EXTRA_OFFSET = 3,
    KIND_EXTRA_SIZE = 4,
};

enum ControlCode : uint32_t {
    CODE_REQUEST_PEER = 0,
    CODE_I_AM_UP = 16,
    CODE_SIBLING_AT = 24,
    CODE_INIT_SHUTDOWN = 32,
    CODE_ACK_SHUTDOWN = 40,
    CODE_EXTRA_SIBLING_ID = 48,
    CODE_SIBLING_DIED = 56,
    // The parent asks whether the child reads its messages; the child
    // answers once it has read every message that came before the probe.
    CODE_PROBE = 64,
    CODE_PROBE_ANSWER = 72,
};

}  // namespace smem

// What the dispatcher makes of a signal.
enum signal_type_t {
    MT_Undefined = 0,
    MT_MessageAt = 1,
    MT_AckMessageAt = 2,
    MT_ExtraOffset = 3,
    MT_ExtraSize = 4,
    MT_RequestPeer = 5,
    MT_IAmUp = 6,
    MT_SiblingAt = 7,
    MT_InitShutdown = 8,
    MT_AckShutdown = 9,
    MT_ExtraSiblingId = 10,
    MT_SiblingDied = 11,
    MT_Probe = 12,
    MT_ProbeAnswer = 13,
};

struct smem_signal_t {
    uint32_t word = 0;
    int32_t from = 0;

    // The value of a MessageAt, AckMessageAt, ExtraOffset or ExtraSize.
    uint32_t value() const { return word & ~uint32_t{7}; }
    // The argument of a control signal.
    int32_t argument() const { return static_cast<int32_t>(word) >> 8; }

    static smem_signal_t valued(smem::SignalKindBits kind, uint64_t value, int32_t from);
    static smem_signal_t control(smem::ControlCode code, int32_t argument, int32_t from);

    void encode(uint8_t* out) const;
    static smem_signal_t decode(const uint8_t* in);

    bool operator==(const smem_signal_t&) const = default;
};

signal_type_t signalKind(const smem_signal_t& s);
// "MessageAt(8192) [from:12]"; "Undefined" alone for an undefined signal.
std::string signalToString(const smem_signal_t& s);

}  // namespace io
