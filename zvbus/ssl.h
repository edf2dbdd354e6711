// The secure layer under the socket table. This build has none: its start-up reports
// the library as obsolete and fails, so the socket layer offers plain connections only
// and every entry point below fails or does nothing.
#pragma once

struct ZVSSL {
  int active;    // the secure layer is on for the entry's connection
  int isServer;  // the entry plays the server role
  void* method;
  void* ctx;
  void* ssl;
  void* cert;
};

// Starts the library for the process: 1 when it is usable, else 0.
int sslGlobalInit();
// Starts the library for the calling thread.
void sslThreadInit();
// Switches the secure layer on for socket s: 1, or 0 on failure.
int sslSockSetSecure(ZVSSL* c, int s, int on);
// Releases the library objects of a control (nothing for null).
void sslFreeControl(ZVSSL* c);
int sslShutdown(ZVSSL* c);
int sslWrite(ZVSSL* c, const void* bytes, int length);
int sslRead(ZVSSL* c, void* buffer, int length);
