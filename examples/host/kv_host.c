/*
 * A host that links the KestrovanARMEthernet library directly: it connects
 * to a board (or to the simulated target lpcsim), reads the part
 * identification and the bootloader version, and disconnects.
 *
 *   kv_host IP MAC INTERFACE_INDEX [DEVICE_ID [SEND_DELAY_MS]]
 *   kv_host 127.0.0.2 00:00:00:00:00:00 1 7003 0      (lpcsim on loopback)
 *
 * Built against an installed library by pkg-config or by CMake's
 * find_package(KestrovanARMEthernet); see README.md.
 */
#include <kestrovan/kv_driver.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every export returns the same static record: keep what is needed of it
 * before the next call. */
static int failed(const char* what, const kv_result* r) {
    fprintf(stderr, "kv_host: %s failed: status %d: %s\n", what, (int)r->status, r->text);
    return 1;
}

/* Runs a query that answers in the result's text and keeps a copy of it. */
static int query(const char* what, kv_result*(KV_CALL* fn)(void), char out[KV_RESULT_TEXT_BYTES]) {
    const kv_result* r = fn();
    if (r->status < 1) {
        failed(what, r);
        return 0;
    }
    snprintf(out, KV_RESULT_TEXT_BYTES, "%s", r->text);
    return 1;
}

static int parse_ip(const char* s, uint32_t* out) {
    unsigned a, b, c, d;
    char end;
    if (sscanf(s, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 0;
    *out = (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
    return 1;
}

static int parse_mac(const char* s, uint8_t out[6]) {
    unsigned m[6];
    char end;
    int i;
    if (sscanf(s, "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &end) != 6)
        return 0;
    for (i = 0; i < 6; ++i) {
        if (m[i] > 255) return 0;
        out[i] = (uint8_t)m[i];
    }
    return 1;
}

static int parse_number(const char* s, uint32_t* out) {
    char* end = NULL;
    unsigned long v;
    if (*s < '0' || *s > '9') return 0; /* no sign, no space */
    v = strtoul(s, &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFul) return 0;
    *out = (uint32_t)v;
    return 1;
}

int main(int argc, char** argv) {
    kv_connect_options o;
    kv_result* r;
    char part_id[KV_RESULT_TEXT_BYTES];
    char boot_version[KV_RESULT_TEXT_BYTES];
    uint32_t address = 0, interface_index = 0, device_id = 7003 /* LPC2378 */, send_delay_ms = 50;

    if (argc < 4 || argc > 6 || !parse_ip(argv[1], &address) || !parse_number(argv[3], &interface_index) ||
        (argc > 4 && !parse_number(argv[4], &device_id)) ||
        (argc > 5 && !parse_number(argv[5], &send_delay_ms))) {
        fprintf(stderr, "usage: kv_host IP MAC INTERFACE_INDEX [DEVICE_ID [SEND_DELAY_MS]]\n"
                        "  e.g. kv_host 192.168.0.100 00:1A:F1:01:02:03 2 7003 50\n");
        return 2;
    }
    /* The record is packed: its fields are assigned, never reached through
     * pointers of their own type. */
    memset(&o, 0, sizeof o);
    o.interface_index = interface_index;
    o.device_id = device_id;
    o.target_address = address;
    o.send_delay_ms = send_delay_ms;
    if (!parse_mac(argv[2], o.target_mac)) {
        fprintf(stderr, "kv_host: MAC '%s' is not six hexadecimal bytes with ':'\n", argv[2]);
        return 2;
    }

    printf("driver: %s\n", _kv_version()->text);

    r = _kv_connect(&o, KV_CONNECT_OPTIONS_SIZE);
    if (r->status < 1) return failed("connect", r);

    if (!query("read part id", _kv_read_signature, part_id) ||
        !query("read bootloader version", _kv_bootloader_version, boot_version)) {
        _kv_disconnect();
        return 1;
    }

    r = _kv_disconnect();
    if (r->status < 1) return failed("disconnect", r);

    printf("part id: %s\n", part_id);
    printf("bootloader version: %s\n", boot_version);
    return 0;
}
