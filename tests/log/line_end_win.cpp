/*
 * Windows hooks for the log tests: lines end in "\r\n", and _tzset rereads TZ.
 */
#include <time.h>

#include <string>
std::string LineEndOnDisk() { return "\r\n"; }
void ReloadTimeZone() { ::_tzset(); }
