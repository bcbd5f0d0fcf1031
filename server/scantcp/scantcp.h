// The TCP port scan child. Its parent writes SCAN_REQUEST events to its
// standard input; for each, in arrival order, it tries one blocking TCP
// connection and writes one SCAN_RESULT to its standard output. Log lines
// go to the parent on the same stream. While one probe waits for the
// system's connect time-out, later requests wait in the pipe: probes run in
// parallel only across several children.
//
// The SYN is sent at most four times, so that a port that never answers
// fails after about 15 seconds instead of the system's two minutes.
#pragma once

#include "queues/childqueue.h"
#include "queues/messages.h"

namespace scan {

// Sends the result of one probe: ip and port as the request had them (all
// 32 bits of the port), and ok.
void sendScanResult(queues::childqueue& queue, bool ok, const Scan_Request_Data& request);

// Probes the low 16 bits of the request's port at its address and sends the
// result: ok when the connection was made and closed again without error.
void scanPort(queues::childqueue& queue, const Scan_Request_Data& request);

// The program: answers requests until its input ends, then returns 1 (as
// it does on any other failure, without a message).
int scantcp_main();

}  // namespace scan
