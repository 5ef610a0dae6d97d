#include "interface/library.h"

#include "link/channel.h"
#include "link/neighbour.h"

namespace kv {

void library_detach() {
    close_channel();
    unregister_target();
    release_neighbour_service();
}

}  // namespace kv

#if !defined(_WIN32)
// Where Windows reports process detach to DllMain, the loader runs this when
// the library is unloaded or the process ends.
__attribute__((destructor)) static void kv_library_unload() { kv::library_detach(); }
#endif
