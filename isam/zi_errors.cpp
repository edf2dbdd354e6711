// Engine error texts and the per-thread last error.
#include "isam/zi_errors.h"

#include <cstdio>
#include <cstring>

#include "isam/isam_handle.h"

namespace zorvik::isam {
namespace {

// Texts of 100 to 150, stored exactly as the engine has always shown them (127 to 131
// are padded with blanks to 39 characters), but for 107: a file refused with it after a
// writer was killed, or after writes that failed, is put right by the next open of a user
// who may write it (after its last close), and only a file that stays so needs a rebuild;
// and for 147, which a file of the largest page size meets too: the file is full. 148 to
// 150 had no text, and a box showed none.
const char* const kEngineTexts[51] = {
    "100 - Too many files open",
    "101 - Corrupted isam file",
    "102 - File not open",
    "103 - Read error in low level isam",
    "104 - Write error in low level isam",
    "105 - Seek error in low level isam",
    "106 - No buffer available",
    "107 - Invalid index - open once with write access, else rebuild",
    "108 - Record not found",
    "109 - Record alread exists",
    "110 - End of file",
    "111 - ISAM internal failure",
    "112 - Illegal argument",
    "113 - No current record",
    "114 - Record or file locked",
    "115 - Record too big",
    "116 - File is in use",
    "117 - Error growing file",
    "118 - File free list is corrupted",
    "119 - Shared Memory full, can't lock record",
    "120 - ISAM internal failure #2",
    "121 - ISAM internal failure #3",
    "122 - Maximum open files limit reached",
    "123 - Key length greater than max value",
    "124 - Insufficient page buffer space for ZOR-ISAM",
    "125 - RAB exists for this file.",
    "126 - Corrupted or missing RAB",
    "127 - Not Assigned                     ",
    "128 - Not Assigned                     ",
    "129 - Not Assigned                     ",
    "130 - Not Assigned                     ",
    "131 - No access permission             ",
    "132 - Unable to allocate a new handle",
    "133 - File access is read only",
    "134 - Can not get the request handle pointer",
    "135 - Invalid argument",
    "136 - No ISAM definition",
    "137 - Initialize the shared memory",
    "138 - Mutex/Event/Handle object exist",
    "139 - Not Assigned",
    "140 - Parent page needs to be updated",
    "141 - Record will not fit in current page(s)",
    "142 - Attempt to release catalog that is not open",
    "143 - No available catalogs",
    "144 - New page buffer was allocated",
    "145 - No ZorIsam registry key",
    "146 - No Zorvik registry key",
    "147 - Maximum filesize reached: the file is full",
    "148 - File not found, or not a file that can be opened",
    "149 - Key reserved: a record of the key alone, all bytes 0xFF, is the file's end",
    "150 - System failure",
};

}  // namespace

int32_t zierrno() { return isamThreadState().zierrno; }

void setZierrno(int32_t number) { isamThreadState().zierrno = number; }

const char* zierrmsg(int32_t number) {
  if (number >= 100 && number <= 150) return kEngineTexts[number - 100];
  if (number >= 100) return nullptr;
  // strerrordesc_np gives glibc's static English texts and is thread-safe, unlike
  // strerror; numbers it does not know get a thread-local text.
  if (const char* text = strerrordesc_np(number)) return text;
  thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", static_cast<int>(number));
  return unknown;
}

}  // namespace zorvik::isam
