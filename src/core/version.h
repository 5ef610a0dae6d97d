#pragma once

namespace kv {
inline constexpr const char* kDriverName = "KestrovanARMEthernet";
inline constexpr const char* kDriverVersion = "2.25.5754";
inline constexpr const char* kDriverBuildDate = "20-Oct-2017";
inline constexpr const char* kDriverNotice =
    "Flash programming for NXP LPC23xx/LPC24xx over the Ethernet bootloader";
}  // namespace kv
