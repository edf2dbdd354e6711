// Test seams of the file service interface. Tests only; no program calls these.
#pragma once

#include <cstdint>
#include <string>

#include "srcfs/fsi.h"

// Puts `entry` into driver-table row `row` (1 to 12) of every thread's table from its next
// fsiInit on; null gives the row back its own entry. Row 0, the dispatcher, is not replaced.
void fsiSetDriverEntryForTests(int row, FsDriverEntry entry);

// Replaces the host resolution of server prefixes (name -> dotted address, empty when the
// host is unknown); null restores the real resolution.
void fsiSetResolverForTests(std::string (*resolve)(const std::string& host));

// The nth allocation or reallocation from now on this thread fails (1 = the next one);
// 0 switches the failure off.
void fsiFailAllocationForTests(unsigned nth);

// Entries allocated in the calling thread's handle table.
uint16_t fsiHandleCapacityForTests();

// Lowers the number of entries a handle table may reach (0 restores the ceiling of 0xFFFF).
void fsiSetHandleCeilingForTests(int entries);

// Limits every wait of the network driver for a reply to `milliseconds` (a send waiting
// for the peer to take its bytes: from the next connection on); 0 restores the 30 seconds.
void fsiSetNetworkReplyLimitForTests(int milliseconds);

// Replaces the services-database lookup of the network driver's port (name -> port, -1
// when the name has no entry); null restores the system's database.
void fsiSetServiceLookupForTests(int (*lookup)(const char* name));
