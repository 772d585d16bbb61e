#include <string>
std::string LineEndOnDisk() { return "\r\n"; }
