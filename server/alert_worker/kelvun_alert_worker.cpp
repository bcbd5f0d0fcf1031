// kelvun-alert-worker: delivers one notification by mail or by GSM modem for
// kelvun-alert, which starts one copy per notification.
#include "server/alert_worker/worker.h"

int main(int argc, char** argv) { return alertworker::workerMain(argc, argv); }
