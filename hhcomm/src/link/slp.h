/*
 * SLP, the Serial Link Protocol: the bottom layer of a serial HotSync.
 * Best-effort packets with a signature, a header checksum and a CRC; no
 * acknowledgement (PADP above does that). The reader takes bytes as they
 * come from the line, in pieces of any size, and hands out whole packets,
 * resynchronising on garbage, on bad header checksums and on bad CRCs.
 */
#ifndef HHCOMM_SLP_H
#define HHCOMM_SLP_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

enum {
    SLP_HEADER_SIZE = 10,
    SLP_CRC_SIZE = 2,
    SLP_OVERHEAD = SLP_HEADER_SIZE + SLP_CRC_SIZE,
    SLP_MAX_BODY = 0xFFFF,

    SLP_SOCKET_DEBUGGER = 0x00,
    SLP_SOCKET_CONSOLE = 0x01,
    SLP_SOCKET_REMOTE_UI = 0x02,
    SLP_SOCKET_DLP = 0x03,

    SLP_TYPE_SYSTEM = 0,
    SLP_TYPE_PADP = 2,
    SLP_TYPE_LOOPBACK = 3,
};

struct slp_packet {
    unsigned dest = 0, src = 0, type = 0, tid = 0;
    std::vector<unsigned char> body;
};

/* CRC-16 with polynomial 0x1021, MSB first, no final XOR (XMODEM), continued
 * from `crc` (0 to start). */
uint16_t slp_crc16(const unsigned char *data, size_t size, uint16_t crc = 0);
/* Sum of header bytes 0..8, modulo 256. */
unsigned char slp_header_checksum(const unsigned char *header);
/* The whole packet, header to CRC, appended to `out`. Fails (-1) on a body
 * longer than 65,535 bytes. */
int slp_encode(unsigned dest, unsigned src, unsigned type, unsigned tid,
               std::span<const unsigned char> body, std::vector<unsigned char> *out);

/* Reassembles packets from a byte stream. */
struct slp_reader {
    std::vector<unsigned char> buf; /* bytes not yet consumed, from `start` */
    size_t start = 0;
    /* What was thrown away, for diagnostics and tests. */
    long long skipped_bytes = 0;
    long bad_headers = 0, bad_crcs = 0;
};

void slp_reader_feed(slp_reader *reader, const unsigned char *data, size_t size);
/* 1 and a packet in `out`, or 0 when no whole packet is buffered yet. */
int slp_reader_next(slp_reader *reader, slp_packet *out);
/* True while a packet has begun but not all of it has arrived. */
bool slp_reader_partial(const slp_reader *reader);
/* The line went quiet in the middle of a packet: drop it (its sender
 * retries) and rescan from the byte after its signature. */
void slp_reader_stall(slp_reader *reader);

#endif
