// kvflash verify: the device compared with a hex file, as programming would
// have stored its bytes; the same verify runs after program.
#include "commands/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/session.h"
#include "commands/common.h"
#include "output/progress.h"

namespace kvflash {

struct VerifyOptions {
    std::string file;
    // Goes both to ComparePlan and to the driver's verify; the two must get the same value, or the
    // byte counts would not match what is compared.
    bool checksums = false;
};

namespace {

// Bytes that verify compares, counted per 512-byte compare block: what the
// progress callback's block address has covered so far.
struct ComparePlan {
    // Running sums, one entry per 512 bytes from address 0: if three blocks hold 512, 0 and 100
    // compared bytes, the entries are 512, 512 and 612.
    std::vector<std::uint64_t> flash_done;  // compared bytes in flash blocks 0..i
    // Indexed from kRamBase, not from address 0; the sums carry on from the flash total.
    std::vector<std::uint64_t> ram_done;    // the same for RAM blocks, after all of flash
    std::uint64_t total = 0;

    // Counts a byte only if the file sets it and it is neither protected nor exempt. Nothing is
    // read from the device here, so run_verify can build a plan just to learn whether the total is
    // zero.
    ComparePlan(const DeviceImage& image, bool checksums) {
        const kv::DeviceRecord& d = image.d;
        std::vector<bool> exempt(image.flash.size(), false);
        // These four bytes are left out with or without checksums; the second condition keeps a
        // flash shorter than 0x18 bytes within bounds.
        for (std::size_t a = 0x14; a <= 0x17 && a < exempt.size(); ++a) exempt[a] = 1;
        if (checksums) {
            const kv::SectorEntry* map = kv::sector_map_of(d);
            for (std::uint32_t i = 0; i < d.sector_count; ++i) {
                // An adjuster address beyond the flash image is skipped, as it would index past
                // the end of `exempt`.
                if (map[i].adjuster < exempt.size()) exempt[map[i].adjuster] = 1;
            }
        }
        for (std::size_t b = 0; b < image.flash.size(); b += 512) {
            std::uint64_t n = 0;
            for (std::size_t a = b; a < std::min<std::size_t>(b + 512, image.flash.size()); ++a) {
                // The comparison is strict because protected_last is itself still protected; the
                // whole condition adds 0 or 1.
                n += a > d.protected_last && image.flash_set[a] != 0 && exempt[a] == 0;
            }
            total += n;
            flash_done.push_back(total);
        }
        for (std::size_t b = 0; b < image.ram.size(); b += 512) {
            std::uint64_t n = 0;
            // `o` is an offset into RAM, not an address: a set byte at 0x0FFF is not counted, one
            // at 0x1000 is, so the first eight blocks add nothing.
            for (std::size_t o = b; o < std::min<std::size_t>(b + 512, image.ram.size()); ++o) n += o >= 0x1000 && image.ram_set[o] != 0;
            total += n;
            ram_done.push_back(total);
        }
    }
    // Takes the address of a block and returns the sum with that block included: 0x2400 / 512 is
    // 18, so flash_done[18].
    std::uint64_t done_after(std::uint32_t block) const {
        if (block >= kv::kRamBase) {
            const std::size_t i = (block - kv::kRamBase) / 512;
            // With no RAM blocks all of flash counts as done; an address past the last block gets
            // the last sum instead of reading out of range.
            return ram_done.empty() ? total : ram_done[std::min(i, ram_done.size() - 1)];
        }
        const std::size_t i = block / 512;
        return flash_done.empty() ? 0 : flash_done[std::min(i, flash_done.size() - 1)];
    }
};

}  // namespace

namespace {
// The bytes from the first difference on (up to 16, within the flash): what
// the file has there ("--" where it has none) and what the device holds, in
// `json` as "expected" and "found"; the line that says both, or empty when
// the device cannot be read back.
std::string differing_bytes(Session& s, const DeviceImage& image, unsigned long address, JsonObject& json) {
    // An address outside the flash image, such as one in RAM, gives no bytes; `json` is then left
    // as it was.
    if (address >= image.flash.size() || !s.library().has("_kv_read_data_to_buffer")) return {};
    // Cannot wrap, since the address was checked above: with 0x8000 bytes of flash, a difference
    // at 0x7FFA shows 6 bytes.
    const std::size_t count = std::min<std::size_t>(16, image.flash.size() - address);
    std::vector<std::uint8_t> found(count);
    const Outcome r = copy_result(s.fn<decltype(_kv_read_data_to_buffer)>("_kv_read_data_to_buffer")(
        static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address + count - 1), found.data(), nullptr,
        0));
    // A failed read back is dropped quietly, so that the caller still reports the verify failure
    // itself.
    if (!r.ok()) return {};
    std::string expected_hex;
    std::string found_hex;
    std::string expected_shown;
    std::string found_shown;
    char text[4];
    for (std::size_t i = 0; i < count; ++i) {
        const bool set = image.flash_set[address + i];
        std::snprintf(text, sizeof text, "%02X", image.flash[address + i]);
        expected_hex += set ? text : "--";
        expected_shown += std::string(i == 0 ? "" : " ") + (set ? text : "--");
        std::snprintf(text, sizeof text, "%02X", found[i]);
        found_hex += text;
        found_shown += std::string(i == 0 ? "" : " ") + text;
    }
    // Set only after a successful read, so the report has both fields or neither.
    json.text("expected", expected_hex).text("found", found_hex);
    return "from " + hex32(address) + " the file has " + expected_shown + " and the device holds " + found_shown;
}
}  // namespace

// `file` is the path that the driver opens, `what` the name shown to the user. `image` must hold
// the same data as `file`: it supplies the byte counts and the expected bytes, while the driver
// does the comparing.
int do_verify(Session& s, const std::string& file, const std::string& what, const DeviceImage& image, bool checksums) {
    const ComparePlan plan(image, checksums);
    Progress bar("verifying", plan.total, s.progress_shown());
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          // Only reason 6 is taken as carrying a block address; for other reasons
                          // the figure stays where it was.
                          if (reason != 6) return bar.done();
                          return plan.done_after(static_cast<std::uint32_t>(value));
                      }};
    s.begin();
    const Outcome o = copy_result(s.fn<decltype(_kv_verify)>("_kv_verify")(
        file.c_str(), checksums ? 1u : 0u, progress_callback, reinterpret_cast<std::intptr_t>(&feed)));
    if (o.ok()) bar.complete();
    bar.finish();
    JsonObject json;
    json.text("operation", "verify").text("file", what);
    if (!o.ok()) {
        const auto at = o.text.find("(address 0x");
        std::vector<std::string> first;
        if (o.status == -17 && at != std::string::npos) {
            // Skips the nine characters of "(address " and takes "0x" with eight digits: "(address
            // 0x00002A10)" gives 0x00002A10. The strtoul below starts at the same place, and base
            // 16 accepts the prefix.
            json.text("address", o.text.substr(at + 9, 10));
            const std::string shown = differing_bytes(s, image, std::strtoul(o.text.c_str() + at + 9, nullptr, 16), json);
            if (!shown.empty()) first.push_back(shown);
        }
        return s.failed("verify", o, json, first);
    }
    const double seconds = bar.seconds();
    JsonObject ok = done_json("verify", o, plan.total, seconds);
    ok.text("file", what).flag("identical", true);
    s.done(ok, "verified " + what + ": no difference (" + plural(plan.total, "byte", "bytes") +
                   " compared outside the protected first 8 KB) " + timing(plan.total, seconds));
    return kExitOk;
}

int run_verify(const GlobalOptions& g, const VerifyOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "verify", error);
    HexImage hex;
    TempFile copy;  // the image as it was read, which the driver compares with
    // The input is read once and kept as a copy, because standard input could not be read again
    // for the driver.
    if (!read_input_hex(s, o.file, hex, error, &copy)) return input_problem(s, "verify", error);
    const std::string hex_path = copy.path;
    // Filled by `check`, since the image is laid out for a device record that is known only there;
    // it is declared out here because do_verify uses it after the open.
    std::unique_ptr<DeviceImage> image;
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        image = std::make_unique<DeviceImage>(d);
        DroppedRanges pieces(d);
        add_pieces(hex, shown_name(o.file), pieces);
        image->apply(hex);
        // Comes before the test for an empty plan, so a refusal over dropped ranges is reported
        // first.
        if (int rc = check_dropped(s, "verify", pieces)) return rc;
        // A verify that compares nothing proves nothing: said, never "no
        // difference".
        if (ComparePlan(*image, o.checksums).total == 0) {
            return usage_problem(s, "verify", pieces.empty() ? "nothing to verify: the input holds no data"
                                                             : "nothing to verify: every byte lies where verify does not compare");
        }
        return 0;
    };
    if (int rc = s.open("verify", t, {"_kv_verify"}, check)) return rc;
    hex = HexImage{};  // its bytes are in `image` now; the driver reads the copy
    return do_verify(s, hex_path, shown_name(o.file), *image, o.checksums);
}

namespace {
class VerifyCommand final : public Command {
public:
    // The options are bound to the fields of `o_` by reference and filled when the command line is
    // parsed, so this object must stay in place until then.
    explicit VerifyCommand(CLI::App& sub) {
        sub.add_option("FILE", o_.file, "Intel HEX, ELF or S-record file, or - for standard input")->required()->type_name("FILE");
        sub.add_flag("--checksums", o_.checksums, "the image was programmed with --checksums");
    }
    int run(const GlobalOptions& g) override { return run_verify(g, o_); }
    void trace(TraceStart& t) const override { t.image = o_.file; }
    std::vector<NamedFile> inputs() const override { return {{"the image", o_.file}}; }

private:
    VerifyOptions o_;
};

}  // namespace

// `extern` is needed: a const object at namespace scope is otherwise local to its source file.
extern const CommandDeclaration kVerifyCommand{
    "verify",
    "compare the device with an Intel HEX, ELF or S-record file",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<VerifyCommand>,
};

}  // namespace kvflash
