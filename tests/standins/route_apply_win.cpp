#include "tests/standins/route_apply.h"

namespace standin {
// Under Wine the stand-in only records; the routing table is not touched.
int ApplyRoute(int, char**) { return 0; }
}  // namespace standin
