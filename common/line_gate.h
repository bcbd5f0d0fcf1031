// The gate every log line a peer's message causes passes before it leaves
// the process, so that no flood of messages (from one address or from
// many, forged or not) becomes a flood of lines: not in the queue to the
// daemon, not in the server log, not in the web server's log.
//
// A gate is one kind of line (one call site, or one message template). Of
// each kind the first kLinesASecond lines of a second are written,
// whoever caused them; the rest are counted, by the source that caused
// each, and one count line tells them kCountSeconds after the first of
// them (or sooner, when its gate is flushed): the kind's text, the count
// and who the sources were. A source is what the process can tell of the
// sender: a peer's address (which a crowd may rotate), a local account
// (which cannot be forged, and of which a machine has few: its first line
// of an interval in which none of its lines was written goes beside the
// budget, so that a user's own lines are not all spent on a crowd's), or
// nothing (a datagram's source, forged at will: its lines are counted only).
//
// What passes through a gate, and why (each a line whose text or rate the
// sender controls):
// - kelvun-socketio, one a message or a connection of a peer's:
//   - of strangers (no key, no login): refused wants, an unregistered
//     agent's check-in, agents ditched for the load, the identification,
//     hallmark and key-agreement steps that refuse what an agent sent or
//     that its name (not secret) reaches, answers to the offers that end
//     their connection, requests of kinds not served, calls of stored
//     procedures not served, selects and time-series requests refused,
//     reopenings of sessions not found, inbound grid link handshakes
//     refused (a gid of its own each time, or a configured station's gid
//     and public keys, which are not secret), connections ended by an I/O
//     error or by an end of stream not expected, connections done at a
//     sibling's answer or ended by an error of it;
//   - of clients: failed and successful logins, logins refused beyond the
//     held logins' places, sessions ended for new logins, by their client
//     or replaced by a new login, requests the database failed, answers
//     that could not be sent, output left unread;
//   - of registered agents: their check-ins (a gate of each node, one line
//     a second), results for checks not found or of other nodes, results older than their check's newest or not stored,
//     check-ins and configurations that failed, faults in the checks they
//     report, checks updated, host information cut, downtimes not set,
//     upgrades that failed;
//   - of established grid links: messages discarded or dropped, RPC
//     messages for channels not in use, link table changes.
// - kelvun-dbms, counted only (the front end knows the peer, not it): a
//   candidate node that finds every slot used or cannot be added (one an
//   unregistered agent's check-in), the three lines of a time-series merge
//   (one a client's merge request, one merge a second), requests that
//   failed with an exception, selects, patches and latest-record requests
//   that failed, and the lines of a client's request of their kind.
// - kelvun-keynegot, counted only as kelvun-dbms's: the lines of each key
//   agreement's requests (one a newcomer's connection that names a node
//   without a key).
// - kelvun-snmp: a datagram it cannot read (its socket takes datagrams of
//   anyone).
// - webserver: what a CGI program writes to its standard error (one a
//   request of a client's, at the program's pace).
// Not through a gate: the lines that are the server's own (a start, a
// commit, a check's state change), which no peer's rate drives; the access
// line of an answered request, one an answer and bounded in size; the web
// server's connection and request lines and the broadcaster's scan line,
// which are capped their own way (websrv/peer_lines.h and the
// broadcaster's limiter), their sources told as SourceTally tells them.
//
// Single-threaded: used from the event loop's thread only. The count lines
// that fall due are written by the loop's timed callbacks (io's
// runDueCallbacks writes them, nextCallbackDue counts their time), and
// before any line a gate lets through, so that they keep their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/utime.h"

namespace logging {

// Who caused a line, as far as the process can tell.
struct LineSource {
    enum class Kind {
        // Counted, not told apart: a datagram's source address, which the
        // sender chooses.
        Unknown,
        // Told apart by its text: an address (with its local owner, when
        // the front end names both), which a crowd may rotate.
        Peer,
        // A local account ("uid N"): told apart, and its first line of an
        // interval in which none of its lines was written goes beside the
        // budget.
        LocalOwner,
    };
    Kind kind = Kind::Unknown;
    std::string text;

    static LineSource unknown() { return {}; }
    static LineSource peer(std::string text) { return {Kind::Peer, std::move(text)}; }
    static LineSource localOwner(std::string text) { return {Kind::LocalOwner, std::move(text)}; }
};

// The lines of one kind counted by their sources, and what a count line
// says of them: how many sources there were, and a source named as "most"
// only when more than half of the lines were its, else none above the
// greatest count with the three greatest. Past kSourcesKept sources the
// lines of new ones are counted together as other sources.
class SourceTally {
  public:
    static constexpr std::size_t kSourcesKept = 1024;
    static constexpr std::size_t kSourcesNamed = 3;

    void add(const std::string& source, int64_t lines = 1);
    bool empty() const { return lines_ == 0; }
    // The lines counted.
    int64_t lines() const { return lines_; }
    // "from 1 source, most from S (5)", "from 24 sources, none above 2: A
    // (2); B (1); C (1)", "from 1024 sources and other sources holding 36
    // lines, ..."; empty when nothing was counted.
    std::string describe() const;
    void clear();

  private:
    std::unordered_map<std::string, int64_t> bySource_;
    int64_t others_ = 0;
    int64_t lines_ = 0;
};

class LineGate {
  public:
    static constexpr int kLinesASecond = 3;
    static constexpr int32_t kCountSeconds = 10;

    // The count line of the lines not written, given their number and what
    // SourceTally::describe says of their sources (empty when none was told
    // apart).
    using Summary = std::function<std::string(int64_t count, const std::string& sources)>;
    // Where the gate's lines go; log_message with category 0 when none.
    using Writer = void (*)(const std::string& line);

    // The count line is what + ": " + the count, then ", " and the sources
    // when they were told apart.
    explicit LineGate(std::string what, int linesASecond = kLinesASecond, Writer writer = nullptr);
    LineGate(Summary summary, int linesASecond = kLinesASecond, Writer writer = nullptr);
    ~LineGate();
    LineGate(const LineGate&) = delete;
    LineGate& operator=(const LineGate&) = delete;

    // Whether a line that source caused now is written (the caller writes
    // it, or calls log) or counted.
    bool pass(const LineSource& source, const utime& now);
    bool pass(const LineSource& source);
    // The line through the writer when it passes.
    void log(const std::string& line, const LineSource& source);
    void log(const std::string& line, const LineSource& source, const utime& now);
    // Writes the count of the lines not written, if any.
    void flush();

    // The lines counted and not yet told.
    int64_t counted() const { return tally_.lines() + unknown_; }
    // When the count line falls due; utime_never while nothing is counted.
    const utime& countDue() const { return due_; }
    // As made: nothing counted, nothing written this second.
    void reset();

  private:
    void write(const std::string& line) const;
    void count(const LineSource& source, const utime& now);

    std::string what_;
    Summary summary_;
    int linesASecond_;
    Writer writer_;
    int32_t second_ = INT32_MIN;
    int written_ = 0;
    SourceTally tally_;
    int64_t unknown_ = 0;
    utime due_ = utime_never;
    // The local accounts with a line written since the last count line (or,
    // while nothing is counted, in this second).
    std::unordered_set<std::string> ownersWritten_;
};

// Writes the count lines of every gate of the process that are due by now.
void writeDueCounts(const utime& now);
// The earliest time a count line of the process falls due; utime_never
// when nothing is counted.
utime nextCountDue();
// Writes every count line of the process now, due or not.
void writeAllCounts();
// Every gate of the process as at its start: nothing counted, nothing
// written this second (a test's fresh start, standing for a new process).
void resetGates();

}  // namespace logging
