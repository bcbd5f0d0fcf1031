// The time-series store: the one open time-series file, its header, the n
// replicas of each of the four pointer chains, the block bitmap, and the
// commit that makes changes durable.
//
// One replica of each kind is the working replica: every change goes to it,
// in memory. A commit writes the blocks of the working replicas that differ
// from the file, flushes, stores their slots with a higher update counter in
// one write of block 0, flushes again, and then shifts each committed kind
// to the next replica, which receives a copy of the blocks it lacks: the
// replica committed last is never overwritten until a later commit has
// superseded it. What a commit writes and copies is what changed since the
// replica was last written, not the length of its chains. The update
// counters count commits, not changes: one commit may carry every series
// allocated since the last one. Open picks, per kind, the valid
// slot with the greatest counter, repairs what cannot be right, shifts to
// fresh working replicas and commits.
//
// Blocks freed by releaseLblock stay in use until a commit has stored the
// LBlock slot: before that the committed state still references them, and a
// crash would bring the series back over reused blocks.
//
// Single-threaded; no operation is re-entered while another runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/meter.h"
#include "server/tsdb/store/backing_store.h"
#include "server/tsdb/store/block_bitmap.h"
#include "server/tsdb/store/pointer_chain.h"

namespace tsdb {

class Store final : public ChainHost {
  public:
    // The metrics the commit updates; the server process owns and registers
    // them. Durations are whole milliseconds.
    struct Metrics {
        meter::IntegerCounter* phaseShifts = nullptr;
        meter::Timing* phaseShiftTime = nullptr;
    };

    explicit Store(mdb::FileOpener& opener = mdb::posixFileOpener(),
                   VolumeSpace& volume = statvfsVolumeSpace());

    void setTraceMask(uint32_t mask) { traceMask_ = mask; }
    uint32_t traceMask() const { return traceMask_; }
    void setMetrics(Metrics metrics) { metrics_ = metrics; }

    // Opens the file, reads the header, recovers and commits: openUnchanged
    // and finishOpen.
    void open(const std::string& path);
    // The part of open that writes nothing: opens the file, reads and checks
    // its header and every replica and finds each kind's committed replica,
    // so that a file the store cannot serve is refused before anything is
    // written; openMark() holds from here.
    void openUnchanged(const std::string& path);
    // The rest of open: repairs what cannot be right, shifts to fresh
    // working replicas and commits.
    void finishOpen();
    // Opens the file as its last commit left it, for reading only: no
    // repair, no phase shift, no commit, so that what is read is what a
    // crash at that moment would have kept. The working replicas are the
    // committed ones, and every later write, growth or commit raises
    // without touching the file.
    void openReadOnly(const std::string& path);
    // Validates block 0 and loads every replica (part of open).
    void readHeader();
    void commit();

    // Whether an allocation is durable when it returns, or is carried by the
    // next commit (which several allocations made close together share).
    enum class Durability { committed, withNextCommit };
    uint32_t allocateCheckId(uint32_t datatype, uint32_t firstLblock,
                             Durability durability = Durability::committed);
    void releaseCheckId(uint32_t checkId);
    // Frees the lblock's dblocks (after the next commit of the LBlock kind)
    // and clears its Head, Tail and LBlock entries.
    void releaseLblock(uint32_t lblock);
    void releaseLevelList(uint32_t firstLblock);
    // The working head of every lblock of the level list into the committed
    // Head replica, in memory.
    void syncCommittedHeads(uint32_t firstLblock);
    // Appends the bytes at the tail of lblock i's ring (wrapping at its end)
    // and moves the working tail past them; false, with nothing written, when
    // they do not fit. Free space is measured from the committed head: room
    // that moving the working head released is usable only after a commit
    // or syncCommittedHeads. One byte of the ring always stays free.
    bool writeToLblock(uint32_t lblock, const uint8_t* bytes, uint32_t length);
    // Ring size of an lblock: dblock count x B in 32 bits.
    uint32_t ringSize(const LBlockEntry& e) const { return e.dblockCount * blockSize(); }
    // Record size of a datatype (incident levels are sized in bytes).
    static uint32_t recordSize(uint32_t datatype);
    // What a commit tells (the journal is cut there), whether or not it has
    // anything to write; an empty function: nothing.
    struct CommitListener {
        // Once the commit's slots are set, before block 0 is written: the
        // mark the file has once it is. Must not raise.
        std::function<void(uint64_t mark)> before;
        // At the end of every commit that succeeded.
        std::function<void()> after;
        // First of all, before the commit looks at what is dirty: may write
        // into the store (and commit again inside), so that the commit
        // carries it.
        std::function<void()> starting;
        // After before: whether block 0 may be written; false gives the
        // commit up before it (nothing of it is durable) and begins it
        // again, so it must change what the next starting does. Empty: yes.
        std::function<bool()> mayCommit;
    };
    void setCommitListener(CommitListener listener) { listener_ = std::move(listener); }
    // The sum of the update counters of the four committed slots: it grows
    // with every commit that writes, and names the committed state.
    uint64_t commitMark();
    // The commit mark of the file as open found it, before its own commit.
    uint64_t openMark() const { return openMark_; }
    // Seconds since 1970 at which the last commit began.
    int64_t lastCommitTime() const { return lastCommitTime_; }

    // Grows the file by at least 10 % within the volume's free space, less
    // the room kept (keepFree); a volume too short for that grows it only
    // by what the wanted run needs beside the free run at the file's end,
    // and one too short even for that leaves the file as it is: the rest of
    // the volume is the room the journals and the object database beside
    // the file write their commits into.
    void growStore(uint32_t wanted) override;
    // The free blocks at the file's end, counting at most cap.
    uint32_t freeRunAtEnd(uint32_t cap) const;
    // The bytes of the volume that growth leaves free from now on (a create
    // keeps the room the next commits need); 0: none.
    void keepFree(uint64_t bytes) { keepFree_ = bytes; }
    uint64_t keptFree() const { return keepFree_; }
    // The blocks the file may still grow by: the volume's free space less
    // the room kept, in whole blocks.
    uint32_t growableBlocks();

    // The working replicas, and the Head replica the last commit stored.
    HeadChain& heads() { return *heads_[working_[0]]; }
    TailChain& tails() { return *tails_[working_[1]]; }
    LBlockChain& lblocks() { return *lblocks_[working_[2]]; }
    CheckChain& checks() { return *checks_[working_[3]]; }
    HeadChain& committedHeads() { return *heads_[committedHead_]; }

    // Any replica.
    HeadChain& head(uint32_t r) { return *heads_[r]; }
    TailChain& tail(uint32_t r) { return *tails_[r]; }
    LBlockChain& lblock(uint32_t r) { return *lblocks_[r]; }
    CheckChain& check(uint32_t r) { return *checks_[r]; }
    ChainBase& chain(ChainKind kind, uint32_t r);
    uint32_t workingIndex(ChainKind kind) const { return working_[size_t(kind)]; }
    uint32_t committedHeadIndex() const { return committedHead_; }
    // Runs released since the last commit of the LBlock kind, and their
    // blocks: in use until that commit.
    size_t pendingReleases() const { return pending_.size(); }
    uint64_t pendingBlocks() const;

    BackingStore& backingStore() override { return io_; }
    BlockBitmap& bitmap() override { return bitmap_; }
    uint8_t* header() override { return header_.data(); }
    uint32_t replicas() const override { return replicas_; }
    uint32_t blockSize() const { return io_.blockSize(); }
    bool tracing(uint32_t bit) const override { return (traceMask_ & bit) != 0; }
    void trace(const std::string& text) override;

  private:
    struct Run {
        uint32_t first;
        uint32_t count;
    };

    void recover();
    uint32_t consistent(ChainKind kind);
    void phaseShift(ChainKind kind);
    ChainBase& working(ChainKind kind) { return chain(kind, working_[size_t(kind)]); }
    ChainBase& next(ChainKind kind) {
        return chain(kind, (working_[size_t(kind)] + 1) % replicas_);
    }

    BackingStore io_;
    BlockBitmap bitmap_;
    std::vector<uint8_t> header_;
    bool headerRead_ = false;
    uint32_t replicas_ = 0;
    std::vector<std::unique_ptr<HeadChain>> heads_;
    std::vector<std::unique_ptr<TailChain>> tails_;
    std::vector<std::unique_ptr<LBlockChain>> lblocks_;
    std::vector<std::unique_ptr<CheckChain>> checks_;
    std::array<uint32_t, format::kKinds> working_{};
    uint32_t committedHead_ = 0;
    int64_t lastCommitTime_ = 0;
    std::vector<Run> pending_;
    uint64_t keepFree_ = 0;
    uint32_t traceMask_ = 0;
    Metrics metrics_;
    CommitListener listener_;
    uint64_t openMark_ = 0;
};

}  // namespace tsdb
