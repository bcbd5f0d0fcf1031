// kelvun-scheduler: the server program that keeps timed events for the
// others and sends each back when it is due.
#include "server/scheduler/event_scheduler.h"

int main() { return scheduler::scheduler_main(); }
