// The secure layer as this build has it: absent. See ssl.h.
#include "zvbus/ssl.h"

#include "zvbus/trace.h"

int sslGlobalInit() {
  // No version information is available for the library, so it counts as obsolete.
  tr_printf(88, "sslGlobalInit: %s is obsolete\n", "ZorSSL.dll");
  return 0;
}

void sslThreadInit() {}

int sslSockSetSecure(ZVSSL*, int, int) { return 0; }

void sslFreeControl(ZVSSL*) {}

int sslShutdown(ZVSSL*) { return 0; }

int sslWrite(ZVSSL*, const void*, int) { return -1; }

int sslRead(ZVSSL*, void*, int) { return -1; }
