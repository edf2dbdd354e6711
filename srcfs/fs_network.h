// The network client driver: files on a remote file server through the file service
// interface.
//
// fs_network is the entry of the driver-table row "SERVER". The dispatcher sends it every
// request whose file name carries a server prefix ("\\host\name", "host:name") and every
// request on a handle it attached; it forwards each over TCP to the file server at the
// resolved address and maps the reply back (the messages are in fs_wire.h). The remote
// server serves the request with the driver named before the first comma of the request's
// driver field.
//
// Each thread keeps one connection per server address, shared by every file it has open
// there, and closes it when the last of them is detached (or at FS_QUIT, or by inquiry
// item 13 while it is idle). The port is the setting ZORVIK_FSI_PORT, else the services
// database's entry "ZORVIK_FSI_SERVICE", else 999. A request is limited in time: its send
// and the whole of its reply (the greeting and the whole answer to the handshake) must be
// done within 30 seconds of its start, at whatever pace the bytes go and come and however
// often signals interrupt the calling thread; a server that does not take the request or
// answer it in time gives FS_ETIMEOUT. A reply that is malformed gives FS_ENETWORK and
// copies nothing to the caller; a connection whose stream may be out of step (a failed
// send or receive, a timeout, a reply whose length is out of bounds, bytes waiting before
// a request) is closed at once, its files answer FS_ENETWORK without further I/O until
// they are detached, and the next name service opens a fresh connection. So a reply that
// comes after its request timed out meets a closed connection and is never taken. Replies
// carry no request number: only a stray reply beyond the one a request is owed (a second
// answer) that arrives after the next request went out is taken as that request's answer.
//
// A refusal of the driver's own (a host that cannot be resolved, a port setting that is not
// a port, no server answering, in time or at all, a connection lost, an answer refused),
// at the handshake as at a request, also pushes a record whose text says why, so the
// caller's message carries the reason.
//
// A key description from a server whose primary key cannot lie inside the record (a part,
// or the key's whole length, past the maximum record length) is refused with FS_ENETWORK:
// callers size their buffers from these figures.
//
// The protocol has no authentication: the only check of the peer is its handshake text.
#pragma once

#include <cstdint>

#include "srcfs/fsi.h"

FsCode fs_network(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                  FsFileInfo* info, FsKeyDesc** keys);

// The driver's per-thread start, run by fsiInit: the socket layer for the thread, the
// message buffer and empty tables. FS_ESTOPPED when the socket layer cannot start (the
// driver then refuses every request with that code).
FsCode netInit();

// The host a server prefix named, as the dispatcher routes a request to this driver; the
// driver's refusals name it.
void netNoteHost(const char* host, size_t length);
