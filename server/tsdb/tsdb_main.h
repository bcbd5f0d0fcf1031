// The program kelvun-tsdb: the process that alone owns the time-series
// file. Started by the daemon as queue 20 ("tsdb"), it
// 1. joins the message pool of the prefix "smem" and logs "TSDB running";
// 2. takes the server configuration from the daemon: the log mask (bit
//    0x4000000 selects the store's informational lines: trace mask 14,
//    else 12), the four write-buffer settings and the call trace file;
// 3. opens the store, and rewrites the series whose first level is a
//    buffer level of old versions (resolution 1 with a next level): their
//    records are aggregated into the next level, or dropped with
//    tsdb_upgrade_discard_bufferlevels, and the next level becomes the
//    first;
// 3a. replays the journal of the write buffers ("<file>.journal", or the
//    "<file>.journal.next" a commit left, journal.h) into the buffers,
//    saying at the default level when the store was not closed cleanly, and
//    cuts it anew at every commit from then on (the commits of steps 3 and
//    3a carry the unreplayed journal along to their mark);
// 4. publishes its metrics and sends INIT_OK, depending on the broadcaster
//    (queue 8) only;
// 5. answers the requests of requests.h one at a time, waiting at most a
//    second for the next, committing when the last commit began more than
//    30 s ago and sweeping the write buffers once a second;
// 6. on SYS_EXIT starts the messenger's shutdown and goes on answering
//    until the daemon ends its stream; then writes every buffered record,
//    commits, marks the journal closed cleanly, completes the handshake and
//    exits 0;
// 7. on the daemon's own SIGTERM (its emergency stop, after it killed the
//    others; one from anyone else is passed over) stops answering, logs "Terminated: writing every
//    buffer before the end", writes every buffered record, commits, marks the journal closed and
//    exits 0, without the messenger's handshake.
//
// A request that fails with errors::db_anomaly or a store error is answered
// with MESSAGE_EXCEPTION. Any other failure ends the program: "Caught: " and
// the text on standard error, exit 1, no final flush; so does a failed flush
// of the file, even inside a request, since what reached the disk is then
// unknown. A failure of the final flush is reported to the system log; the
// exit code stays 0 unless the file's flush itself failed.
#pragma once

namespace tsdb {

int tsdb_main();

}  // namespace tsdb
