// The library's entry point on Windows: the loader reports process and thread
// attach and detach here. Only the process detach does anything.
//
// DllMain runs under the loader lock, which every thread of the host needs to
// start a thread or to load or free a library. So the detach never waits:
// not for netsh (which may take seconds), nor for another thread, and it
// calls neither FreeLibrary nor WSACleanup, which may wait on other threads
// or on libraries already unloaded. It closes the socket, starts the delete
// of the neighbour entry and returns at once (library_unload). The one thing
// left that the loader's rules advise against is starting that process: no
// code of this library outlives the unload, so no thread of its own could
// start it later, and without it the entry would stay in the table.
//
// lpReserved is not null when the process is ending: every other thread has
// been ended then, and only what cannot wait on them is done.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "interface/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) kv::library_unload(reserved != nullptr);
    return TRUE;
}
