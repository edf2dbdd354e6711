// Small helpers of the tests of the engine calls and of the sample-data tool: keys and
// records, the test configuration, and full scans through the calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "isam/zi.h"

namespace zitest {

// Key number n as K bytes of zero-padded decimal digits: ordered like the numbers.
inline std::string key(int n, int keyLength) {
  std::string k(size_t(keyLength), '0');
  for (int i = keyLength - 1; i >= 0 && n > 0; --i, n /= 10) k[size_t(i)] = char('0' + n % 10);
  return k;
}

// A record of the given length that starts with key n; the rest tells its key and tag.
inline std::string record(int n, int keyLength, int length, char tag = 'a') {
  std::string r = key(n, keyLength);
  for (int i = keyLength; i < length; ++i) r.push_back(char(tag + (n + i) % 7));
  return r;
}

// The machine configuration of a test process: a small page cache (MAXFILES 20, 100
// buffers) plus any further "NAME"="value" lines. Written before the engine starts.
bool writeEngineRegistry(const std::string& windir, const std::string& extraLines = "");

// Reads every record: ZI_GE from the all-0x00 key, then ZI_NEXT. Returns the `zierrno` that ended the scan: 110 at the end, 108
// for an empty file, anything else is a failure.
int scanForward(int handle, std::vector<std::string>* records, int bufferLength = 32767);
// The same backwards: ZI_LT from the all-0xFF key, then ZI_PREV.
int scanBackward(int handle, std::vector<std::string>* records, int bufferLength = 32767);

// Runs `stop` at the `n`th call of the engine's file table from now on (open, read,
// write, size, close, truncate), before that call runs; the calls in place until then go
// on beneath. killAtFileCall kills this process there (SIGKILL): a kill at an exact point
// of an open, a close or a write.
void stopAtFileCall(long n, void (*stop)());
void killAtFileCall(long n);

// One writer of several on a file: `count` random writes, deletes and keyed reads through
// handle h, of the keys below `keys` whose number leaves `part` when divided by `parts`
// (the other writers take the other remainders, so each owns its keys). Every result is
// checked against `model` (key number -> record), which ends holding what the file must
// hold of these keys. "" or the call that failed, with its zierrno.
std::string writerRun(int h, int count, unsigned seed, int keys, int parts, int part,
                      std::map<int, std::string>* model);

}  // namespace zitest
