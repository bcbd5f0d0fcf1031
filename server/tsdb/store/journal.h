// The journal of the write buffers (layout in journal_format.h): so that a
// crash of kelvun-tsdb, of the server or of the machine loses at most the
// records that arrived since the file's last commit, not the minutes of
// them that the buffers hold.
//
// - At every commit of the store, BEFORE the commit makes block 0 durable
//   (prepare), the journal takes the snapshot of each buffer that changed
//   since the last commit (its ring and its newest record, or that it is
//   empty now) and the mark the commit gives the file, appended and flushed
//   to the disk: a commit's work grows with what changed, not with the
//   store. The commit changes no buffer, so the snapshot is the one after
//   it. A crash before block 0 leaves a journal whose earlier mark is still
//   the file's, and whose later snapshots a start does not take.
// - Once the appends since the journal was last written whole outgrow that
//   whole snapshot (and a floor of 16 MiB), the commit writes it whole
//   instead, under the mark the commit gives the file, beside it as
//   "<journal>.next", flushed before block 0 (prepare) and renamed over the
//   old one after it (commit). Whenever the process or the machine ends,
//   one of the two files carries the file's mark: the old journal until
//   block 0 is durable, ".next" from then until the rename. A commit that
//   fails before block 0 leaves the old journal, which still matches the
//   file.
// - Each record that a buffer takes is appended after the snapshot; the
//   appended entries are written in frames of about 64 KiB and at each
//   flush() (once a second, and before kelvun-tsdb answers the front end
//   the last values of a check-in), never synced on their own: the
//   commit's flush makes them durable.
// - At the next start the journal or ".next", whichever carries the file's
//   mark, is read (load) and its entries put back into the buffers
//   (WriteBuffers::replay) before anything is served. Only one is: a stale
//   ".next" is removed, never replayed on top. Before anything is written
//   the start is refused for a journal of another version that was not
//   closed cleanly (startRefusal): the next cut would replace it.
//
// DISK USE: one journal holds the whole snapshot (per buffered series at
// most tsdb_buffer_entries + 1 records: at most 40 bytes each, an incident 24
// and its text), the appends since, which reach at most that much again or
// 16 MiB before a commit writes it whole, and what arrives in one commit's
// interval (at least every 30 s); during a whole rewrite the new one lies
// beside it.
//
// A journal that cannot be written is reported once and tried again at the
// next commit; the store goes on without it meanwhile, and kelvun-tsdb
// writes the buffers into the file before each of its commits then, so that
// the file keeps what the journal cannot; a commit in which the journal
// fails is given up before block 0 and begun again that way
// (JournalFallback).
//
// Single-threaded, like the store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "server/tsdb/store/journal_format.h"
#include "server/tsdb/store/records.h"

namespace tsdb {

class WriteBuffers;

// One entry of a journal as read.
struct JournalEntry {
    journal_format::EntryKind kind = journal_format::kArrived;
    uint32_t datatype = 0;
    uint32_t checkId = 0;
    std::variant<continuous_record_t, enum_record_t, incident_record_t> record;
    // A commit's entry: the mark it gives the file.
    uint64_t mark = 0;
};

// What read found.
struct JournalContents {
    // No journal: none was ever written (or it was removed).
    bool found = false;
    // Why it is not trusted at all: not a regular file, not a journal, or
    // one of another commit than the file's. Empty when trusted.
    std::string refusal;
    bool closedCleanly = false;
    uint64_t mark = 0;
    // What the buffers held beside the file at its mark, as a snapshot and
    // the arrivals after it: for each series its ring and newest records
    // (kinds 1 and 2) and then its records as they arrived (kind 3), taken
    // from the whole entries up to the first frame that is cut short or
    // fails its check.
    std::vector<JournalEntry> entries;
    // Where the read stopped before the end of the file, after the last
    // whole, checked frame (the header counts as one); 0 for a whole
    // journal. The whole frames read before it, the bytes from it to the
    // file's end, and whether the file ends inside the frame there (cut
    // short) rather than the frame failing its check (damaged).
    uint64_t tornAt = 0;
    uint64_t framesRead = 0;
    uint64_t bytesNotRead = 0;
    bool cutShort = false;
    // The version in a checked header of another version than this
    // release's; 0 for one of ours.
    uint32_t otherVersion = 0;

    // Where and how the read stopped early: "damaged at byte N after F
    // whole frames: the B bytes from there were not read".
    std::string damage() const;
};

class Journal {
  public:
    // rewriteFloor: what the appends since the journal was last written
    // whole may reach at least before a commit writes it whole again.
    explicit Journal(std::string path, uint64_t rewriteFloor = journal_format::kRewriteFloor);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const { return path_; }

    // Reads the journal at path; a journal that carries expectedMark
    // neither in its header nor in a commit's entry is refused. Never
    // raises: a failure is a refusal.
    static JournalContents read(const std::string& path, uint64_t expectedMark);
    // What a start replays: the journal at path when its mark is fileMark
    // (a "<path>.next" beside it is then stale and removed), otherwise
    // "<path>.next" when its mark is fileMark (renamed over the journal
    // first, so that the start's own cut cannot remove it), otherwise the
    // journal's refusal.
    static JournalContents load(const std::string& path, uint64_t fileMark);
    // Why a start must not go on with the journal that load would take
    // (read only, nothing changed): one of another version that was not
    // closed cleanly may hold values that only the release that wrote it
    // can put back, and a cut would replace it. Empty when the start may go
    // on.
    static std::string startRefusal(const std::string& path, uint64_t fileMark);

    // The records a buffer takes.
    void arrived(uint32_t datatype, uint32_t checkId, const continuous_record_t& r) {
        if (open()) addEntry(journal_format::kArrived, datatype, checkId, r);
    }
    void arrived(uint32_t datatype, uint32_t checkId, const enum_record_t& r) {
        if (open()) addEntry(journal_format::kArrived, datatype, checkId, r);
    }
    void arrived(uint32_t datatype, uint32_t checkId, const incident_record_t& r) {
        if (open()) addEntry(journal_format::kArrived, datatype, checkId, r);
    }

    // Appends the snapshot of the buffers changed since the last commit and
    // the mark given (the one the commit under way gives the file), and
    // flushes the journal; or, once the appends have outgrown the whole
    // snapshot, writes and flushes "<journal>.next" with the snapshot of
    // every buffer under that mark (appends go to it from then on). Called
    // before the commit's block 0 is written.
    void prepare(WriteBuffers& buffers, uint64_t mark);
    // prepare for the start's own commits, made before the journal is
    // replayed into the buffers: the journal that load takes under fromMark
    // is written whole under toMark, as it was (nothing when the marks are
    // equal or none is taken).
    void carry(uint64_t fromMark, uint64_t toMark);
    // After the commit: renames what prepare wrote whole over the journal.
    void commit();
    // Both, for a commit that is already durable.
    void cut(WriteBuffers& buffers, uint64_t mark) {
        prepare(buffers, mark);
        commit();
    }
    // Writes the appended entries gathered so far (no sync).
    void flush();
    // Takes the descriptor of the journal a commit's rename replaced, its
    // last reference. Freeing that file (every append since the last whole
    // one) takes the file system about half a millisecond a megabyte, which
    // the rename would spend while every PUT_DATA waits; by default it is
    // closed on a thread of its own (in the caller's when none starts).
    void setReplacedRelease(std::function<void(int)> release) {
        releaseReplaced_ = std::move(release);
    }
    // Marks the journal, just cut after the final commit, closed cleanly.
    void markClean();

    // Whether appends are written (a cut has succeeded and none failed since).
    bool open() const { return fd_ >= 0; }
    // Whether a write, a creation or a rename failed since the last cut that
    // succeeded: the journal on disk then lacks records the buffers hold.
    bool failed() const { return failed_; }
    // Whether the open journal is still the file at its path (removed, or
    // a directory or a link put in its place, it is not; none open: no).
    bool atPath() const;

    // Whether the next prepare writes the journal whole.
    bool rewritesWhole() const;

    // The snapshot's entries (WriteBuffers::snapshot and snapshotChanged
    // call these).
    void addReset(uint32_t checkId);
    void addEntry(journal_format::EntryKind kind, uint32_t datatype, uint32_t checkId,
                  const continuous_record_t& r);
    void addEntry(journal_format::EntryKind kind, uint32_t datatype, uint32_t checkId,
                  const enum_record_t& r);
    void addEntry(journal_format::EntryKind kind, uint32_t datatype, uint32_t checkId,
                  const incident_record_t& r);

  private:
    uint8_t* entrySpace(journal_format::EntryKind kind, uint32_t datatype, uint32_t checkId,
                        uint32_t length);
    // Ends the frame gathered in pending_; with room for the next one.
    void closeFrame();
    // Writes out what is gathered (whole frames).
    bool writePending();
    void fail(const std::string& what);
    void closeFd();
    // Creates "<journal>.next" with its header; false on a failure.
    bool createNext(uint64_t mark, uint32_t flags);
    // Writes what is gathered to "<journal>.next" and flushes it.
    bool finishNext(uint64_t mark);

    std::string path_;
    uint64_t rewriteFloor_;
    std::function<void(int)> releaseReplaced_;
    int fd_ = -1;
    // Whole frames waiting for their write, and the frame being gathered
    // from frameAt_ on.
    std::vector<uint8_t> pending_;
    size_t frameAt_ = 0;
    uint64_t mark_ = 0;
    // The mark in the header of the journal written whole last.
    uint64_t headerMark_ = 0;
    // prepare wrote ".next" under this mark; commit has not renamed it yet.
    bool prepared_ = false;
    // prepare appended a commit's changes under this mark instead.
    bool appended_ = false;
    uint64_t preparedMark_ = 0;
    bool failed_ = false;
    // ".next" could not be renamed over the journal after its block 0 was
    // durable: it may be the only journal of the file's mark, so no new
    // ".next" replaces it until it is renamed.
    bool nextHoldsMark_ = false;
    // The bytes of the last whole snapshot, and those written after it.
    uint64_t wholeBytes_ = 0;
    uint64_t appendedBytes_ = 0;
};

}  // namespace tsdb
