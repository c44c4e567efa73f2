/*
 * Remote procedure calls: a system trap run on the handheld with its
 * parameters given from the desktop. The same RPC body (command 0x0A) goes
 * either inside DLP's ProcessRPC during a HotSync (dlp_RPC) or as a bare
 * system packet on a console link (RPC, for the debug console).
 *
 * A call is described in a parameter block with PackRPC, from a list of
 * items in the order of the trap's C parameters:
 *   -4, V        a 32-bit value; V (unsigned int) as it sits in memory is
 *                the value in the handheld's byte order (the caller swaps:
 *                htonl);
 *   -2, V        a 16-bit value: the first two bytes of V (unsigned int) in
 *                memory, most significant first (htons). A one-byte value
 *                is passed the same way as the 16-bit value byte * 256;
 *   N, P, 0      a buffer of N > 0 bytes passed by reference: its bytes at
 *                P are sent, and after the call the handheld's copy of it is
 *                written back to P. N is at most 254, or 256 for the first
 *                C parameter only: it goes last on the wire, where a size
 *                byte of 0 stands for the rest of the body (how a handheld
 *                takes a 256-byte MemMove destination);
 *   0            the end of the list.
 * On the wire the parameters go in reverse C order (the last C parameter
 * first), each as by-ref flag (1), size (1), data padded to even.
 */
#ifndef HHCOMM_RPC_H
#define HHCOMM_RPC_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

struct rpc_param {
    bool by_ref = false;
    std::vector<unsigned char> data; /* what is sent (size <= 255) */
    void *ref = nullptr;             /* by reference: where the reply's copy goes */
};

struct RPC_params {
    int trap = 0;
    int reply = 0; /* reply kind, as the caller gives it */
    std::vector<rpc_param> params; /* C order */
};

/* Fills `p` from the items. 0, or HH_ERR_ARGUMENT for an item list it cannot
 * take (an unknown item, a buffer over 254 bytes other than a first
 * parameter of 256, more than 255 parameters); `p` is then empty. */
int PackRPC(RPC_params *p, int trap, int reply, ...);
/* The same with the items in a va_list, for calls that take an item list of
 * their own (RPC in syspkt.h). */
int vPackRPC(RPC_params *p, int trap, int reply, va_list items);

enum { RPC_CMD = 0x0A, RPC_REPLY = 0x8A };

/* The RPC body: command 0x0A, filler, trap, D0 0, A0 0, parameter count, the
 * parameters in wire order. */
void rpc_encode_body(const RPC_params &p, std::vector<unsigned char> *out);

/* Reads a reply body laid out as the request (command byte, filler, trap,
 * D0, A0, count, parameters) and copies each by-reference parameter back to
 * its buffer. The reply's command and trap bytes are not looked at (handhelds
 * overwrite them on some links). D0 and A0 go to `d0`/`a0` (either may be
 * null). 0, or HH_ERR_PROTOCOL when the reply does not match the request's
 * shape (then no buffer is written). */
int rpc_decode_reply(const RPC_params &p, const unsigned char *body, size_t size, uint32_t *d0,
                     uint32_t *a0);

/* Runs the call described in `p` on the handheld through DLP ProcessRPC and
 * copies every by-reference buffer back. With `result` non-null the trap's
 * 32-bit result (D0) is stored there as a host-order number; a link framed
 * as NetSync does not bring it back (the handheld overwrites it), so there
 * the call fails with HH_ERR_NO_RESULT before anything is sent. The reply's
 * trap echo is never checked (handhelds overwrite it on several links).
 * 0, or negative: a link failure, -(DLP error), HH_ERR_PROTOCOL for a reply
 * that does not match the request's shape (no buffer is written then). */
int dlp_RPC(int sd, RPC_params *p, uint32_t *result);

/* Reads ROM token `token` (four characters, the first in the most
 * significant byte; 'snum' is the serial number) into `buffer` as
 * NUL-terminated text. `*size` holds the buffer's capacity on the call and
 * the token's byte count copied (without the NUL) after it. Works on every
 * link: HwrGetROMToken fills a by-reference pointer and length (cleared
 * before the call; the trap's D0 is not needed), then MemMove copies the
 * data. -DLP_ERR_NOT_FOUND when the handheld has no such token; a token
 * longer than the buffer is cut to fit. */
int dlp_GetROMToken(int sd, uint32_t token, char *buffer, size_t *size);

#endif
