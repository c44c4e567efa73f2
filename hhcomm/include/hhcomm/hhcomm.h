/* hhcomm: the handheld link library. */
#ifndef HHCOMM_HHCOMM_H
#define HHCOMM_HHCOMM_H

#include "buffer.h"
#include "camera.h"
#include "dlp.h"
#include "file.h"
#include "records.h"
#include "rpc.h"
#include "socket.h"
#include "syspkt.h"
#include "usb.h"
#include "util.h"

#endif
