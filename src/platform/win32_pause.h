// How the Win32 form of the platform pauses, for its own test under Wine.
#pragma once

namespace kv::plat {

// Best first; see win32.cpp for what each gives.
enum class PauseMethod { high_resolution_timer, raised_resolution, sleep };

// The way sleep_ms pauses, chosen at the first need from what the system
// offers.
PauseMethod pause_method();
// Chooses again as if the system offered nothing better than best, and
// returns the choice. Only outside every PrecisePauses.
PauseMethod choose_pause_method(PauseMethod best);
// Whether the timer resolution is raised at this moment.
bool timer_resolution_raised();

}  // namespace kv::plat
