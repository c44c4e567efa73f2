/*
 * SLP packets: layout, header checksum, CRC-16, and the resynchronising
 * reader.
 *
 * A damaged packet is dropped and scanning resumes one byte after its
 * signature rather than after its claimed length: when a byte was lost on
 * the line the claimed length swallows the start of the next packet, and
 * that packet should survive.
 */
#include "slp.h"

#include <algorithm>
#include <cstring>

#include "hhcomm/util.h"

static const unsigned char slp_signature[3] = {0xBE, 0xEF, 0xED};

uint16_t slp_crc16(const unsigned char *data, size_t size, uint16_t crc)
{
    for (size_t i = 0; i < size; i++) {
        crc ^= uint16_t(data[i]) << 8;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

unsigned char slp_header_checksum(const unsigned char *header)
{
    unsigned sum = 0;
    for (int i = 0; i < 9; i++)
        sum += header[i];
    return (unsigned char)sum;
}

int slp_encode(unsigned dest, unsigned src, unsigned type, unsigned tid,
               std::span<const unsigned char> body, std::vector<unsigned char> *out)
{
    if (body.size() > SLP_MAX_BODY) return -1;
    size_t at = out->size();
    out->resize(at + SLP_OVERHEAD + body.size());
    unsigned char *p = out->data() + at;
    memcpy(p, slp_signature, 3);
    set_byte(p + 3, dest);
    set_byte(p + 4, src);
    set_byte(p + 5, type);
    set_short(p + 6, (unsigned)body.size());
    set_byte(p + 8, tid);
    p[9] = slp_header_checksum(p);
    if (!body.empty()) memcpy(p + SLP_HEADER_SIZE, body.data(), body.size());
    set_short(p + SLP_HEADER_SIZE + body.size(), slp_crc16(p, SLP_HEADER_SIZE + body.size()));
    return 0;
}

void slp_reader_feed(slp_reader *reader, const unsigned char *data, size_t size)
{
    /* Keep the buffer from growing without end: drop what was consumed. */
    if (reader->start > 0 && reader->start >= reader->buf.size() / 2) {
        reader->buf.erase(reader->buf.begin(), reader->buf.begin() + (long)reader->start);
        reader->start = 0;
    }
    reader->buf.insert(reader->buf.end(), data, data + size);
}

/* Moves `start` to the next signature, or to where a signature may begin
 * among the last bytes. */
static void slp_scan(slp_reader *reader)
{
    const unsigned char *p = reader->buf.data();
    size_t n = reader->buf.size(), i = reader->start;
    while (i < n) {
        if (p[i] == slp_signature[0]) {
            size_t have = std::min<size_t>(3, n - i);
            if (memcmp(p + i, slp_signature, have) == 0) break;
        }
        i++;
    }
    reader->skipped_bytes += (long long)(i - reader->start);
    reader->start = i;
}

static void slp_skip_signature(slp_reader *reader)
{
    reader->start++;
    reader->skipped_bytes++;
}

int slp_reader_next(slp_reader *reader, slp_packet *out)
{
    for (;;) {
        slp_scan(reader);
        size_t avail = reader->buf.size() - reader->start;
        if (avail < SLP_HEADER_SIZE) return 0;
        const unsigned char *p = reader->buf.data() + reader->start;
        if (slp_header_checksum(p) != p[9]) {
            reader->bad_headers++;
            slp_skip_signature(reader);
            continue;
        }
        size_t body = get_short(p + 6);
        if (avail < SLP_OVERHEAD + body) return 0;
        uint16_t crc = (uint16_t)get_short(p + SLP_HEADER_SIZE + body);
        if (slp_crc16(p, SLP_HEADER_SIZE + body) != crc) {
            reader->bad_crcs++;
            slp_skip_signature(reader);
            continue;
        }
        out->dest = p[3];
        out->src = p[4];
        out->type = p[5];
        out->tid = p[8];
        out->body.assign(p + SLP_HEADER_SIZE, p + SLP_HEADER_SIZE + body);
        reader->start += SLP_OVERHEAD + body;
        return 1;
    }
}

bool slp_reader_partial(const slp_reader *reader)
{
    return reader->start < reader->buf.size();
}

void slp_reader_stall(slp_reader *reader)
{
    if (slp_reader_partial(reader)) slp_skip_signature(reader);
}
