// Commands that move no bulk data: identification, protection test, prepare,
// erase, blank check, go and the vector remapping.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr int kPartIdBytes = 100;

int read_part_id(char* out);                         // out: 100 bytes; 1, -2, -18
int read_boot_code_version(char* out);               // out: at least 18 bytes; 1, -2, -18
int test_code_read_protection(std::uint8_t* level);  // always 1; level 0, 1 or 2
int erase_sector(int sector);                        // 1, -2, -18
// One unlock, one "P first last" and one "E first last" for a run of
// neighbouring sectors; erase_sector(n) is the run n..n. 1, -2, -18
int erase_sector_range(int first, int last);
int prepare_all_sectors();                           // 1, -2, -5, -18
int erase_all_sectors();                             // 1, -2, -5, -18
int blank_check_sector(int sector, std::uint8_t out[4]);  // 2, 3, -2, -18
// "I first last" with the vectors unmapped around it when first is 0, and
// with link recovery confirmed by a second reading: 2, 3, -2, -18 or a
// remapping failure.
int blank_check_run(int first, int last);
int go_to_address(std::uint32_t address, bool thumb);     // 1, -2, -18
int run_ram_stub(std::uint32_t address);                  // 1, -2, -18
int set_vector_mapping(int mode);                    // 1 unmap, else map back
// Forgets the round trips that the waits for a line behind an answer have
// learnt (a blank check's "0", a version of "0" or two equal numbers): each
// connect starts afresh.
void forget_round_trips();

}  // namespace kv
