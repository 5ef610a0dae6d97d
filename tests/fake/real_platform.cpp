// The real POSIX layer, built a second time under kv::real so that the fake
// can hand processes, temporary files and deletion to it.
#define KV_PLATFORM_NS real
#include "../../src/platform/posix.cpp"
