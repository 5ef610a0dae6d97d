// What the library does when the process unloads it.
#pragma once

namespace kv {

// Closes the socket, shuts the socket layer down, starts the delete of the
// neighbour entry (without waiting for the command) and releases the SNMP
// extension agent, in that order. The unload of the POSIX form, and the
// tests' full clean-up.
void library_detach();

#if defined(_WIN32)
// The process detach of the DLL, under the loader lock: see dllmain.cpp.
// process_ending: the process is ending (DllMain's lpReserved not null)
// rather than freeing the library.
void library_unload(bool process_ending);
#endif

}  // namespace kv
