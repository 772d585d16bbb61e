/*
 * POSIX hooks for the log tests: lines end in "\n", and tzset rereads TZ.
 */
#include <time.h>

#include <string>
std::string LineEndOnDisk() { return "\n"; }
void ReloadTimeZone() { ::tzset(); }
