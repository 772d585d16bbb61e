#include <string>
std::string LineEndOnDisk() { return "\n"; }
