/*
 * Hands the whole process to alarm_main and returns its result as exit status.
 */
#include "server/alarm/alarm_main.h"

int main() { return alarmlogic::alarm_main(); }
