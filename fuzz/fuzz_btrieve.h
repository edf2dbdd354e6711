// What the fuzz targets of the stand-in Btrieve record manager share: a client that opens
// a file through the record manager's entry, as the driver does, and uses it in every way
// a caller can, with the driver's buffers (on the heap, so that a write past one is
// reported), checking what it is answered:
//   - no answer is longer than the buffer it went into;
//   - for a file whose database is consistent (or one of an earlier layout, which the
//     store reads into one), the record manager's own checks of what it reads: a walk
//     along a key path meets no more records than STAT counts (no loop), and a record read
//     with status 0 is the one its position names (GET_DIRECT of what GET_POSITION
//     answers reads the same bytes, or a status). A database damaged below SQLite's own
//     notice may lose or hide records: that is not asked of it.
// Any file must be refused or read with a status: no crash, no access out of bounds, no
// overflow, no endless call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "srcfs/btrv_api.h"

extern "C" int16_t ZORBTRVID(uint16_t operation, void* positionBlock, void* data,
                             uint16_t* dataLength, void* key, int16_t keyNumber,
                             const uint8_t* clientId);

namespace fuzzbtrieve {

using fuzzscratch::check;

constexpr size_t kDataBuffer = 4096;  // the longest record a file may take

class Client {
public:
    ~Client() { ZORBTRVID(B_STOP, nullptr, nullptr, nullptr, nullptr, 0, id_); }

    // Calls `operation` with a data buffer of `size` bytes holding `in` (the rest zero)
    // and the key buffer as it stands; `out` gets what came back in the data buffer.
    int16_t call(uint16_t operation, size_t size, int16_t keyNumber, const std::string& in = "",
                 std::string* out = nullptr) {
        std::vector<char> data(size, '\0');
        if (size > 0 && !in.empty()) memcpy(data.data(), in.data(), std::min(in.size(), size));
        uint16_t length = static_cast<uint16_t>(size);
        const int16_t status = ZORBTRVID(operation, block_, size ? data.data() : nullptr,
                                         &length, key_.data(), keyNumber, id_);
        check(length <= size);
        if (out != nullptr) out->assign(data.data(), status == B_OK ? length : 0);
        return status;
    }
    void setKey(const std::string& bytes) {
        key_.assign(kBtrvMaxKey + 1, '\0');
        memcpy(key_.data(), bytes.data(), std::min(bytes.size(), key_.size()));
    }

private:
    uint8_t id_[kBtrvClientIdSize] = {'f', 'u', 'z', 'z'};
    unsigned char block_[kBtrvPositionBlockSize] = {};
    std::vector<char> key_ = std::vector<char>(kBtrvMaxKey + 1, '\0');
};

// GET_DIRECT of the current record's position reads `record` again (when `strict`).
inline void checkPosition(Client& c, int16_t keyNumber, const std::string& record, bool strict) {
    std::string position;
    if (c.call(B_GET_POSITION, 4, 0, "", &position) != B_OK) return;
    check(position.size() == 4);
    std::string again;
    const int16_t status = c.call(B_GET_DIRECT, kDataBuffer, keyNumber, position, &again);
    check(!strict || status != B_OK || again == record);
}

// A walk from `first` on with `step` along key path k: at most `limit` records (a loop
// when `counted`: then the limit is STAT's count).
inline void walk(Client& c, int16_t k, uint16_t first, uint16_t step, size_t limit, bool counted,
                 bool strict) {
    std::string record;
    size_t seen = 0;
    for (uint16_t op = first;; op = step) {
        if (c.call(op, kDataBuffer, k, "", &record) != B_OK) return;
        if (seen < 3) checkPosition(c, k, record, strict);
        if (++seen > limit) {
            check(!(counted && strict));
            return;
        }
    }
}

// Opens the file at `path` in `mode` and uses it; `input` gives keys and records. `strict`:
// the file's database is consistent, or the file is of an earlier layout.
inline void exercise(const std::string& path, int16_t mode, const uint8_t* input, size_t size,
                     bool strict) {
    Client c;
    c.setKey(path);
    if (c.call(B_OPEN, 0, mode) != B_OK) return;
    std::string spec;
    const bool counted = c.call(B_STAT, kBtrvSpecBufferSize, 0, "", &spec) == B_OK;
    size_t keys = 1;
    size_t records = 1000;
    uint16_t recordLength = 8;
    if (counted) {
        check(spec.size() >= 32 && spec.size() <= static_cast<size_t>(kBtrvSpecBufferSize));
        keys = static_cast<unsigned char>(spec[kBtrvSpecKeys]);
        records = btrvGet32(spec.data() + kBtrvSpecRecords);
        recordLength = btrvGet16(spec.data() + kBtrvSpecRecordLength);
    }
    // Bytes of the input, from `at` on, round and round.
    auto bytes = [&](size_t at, size_t n) {
        std::string out(n, '\0');
        for (size_t i = 0; i < n && size > 0; ++i) out[i] = static_cast<char>(input[(at + i) % size]);
        return out;
    };
    for (int16_t k = 0; k < static_cast<int16_t>(std::min<size_t>(keys + 1, 8)); ++k) {
        c.setKey("");
        walk(c, k, B_GET_FIRST, B_GET_NEXT, records, counted, strict);
        walk(c, k, B_GET_PREV, B_GET_PREV, records, counted, strict);
        for (const uint16_t op : {B_GET_EQUAL, B_GET_GE, B_GET_GT}) {
            c.setKey(bytes(static_cast<size_t>(k) * 31 + op, kBtrvMaxKey));
            walk(c, k, op, op == B_GET_GT ? B_GET_PREV : B_GET_NEXT, records, counted, strict);
        }
    }
    std::string record;
    if (c.call(B_STEP_FIRST, kDataBuffer, 0, "", &record) == B_OK) checkPosition(c, -1, record, strict);
    if (mode == B_MODE_READONLY) return;
    // Changes: an insert, the record changed and deleted, and an insert rolled back.
    const std::string made = bytes(7, recordLength);
    c.setKey("");
    if (c.call(B_INSERT, recordLength, 0, made) == B_OK) {
        checkPosition(c, 0, made, strict);
        c.call(B_UPDATE, recordLength, -1, bytes(11, recordLength));
        c.call(B_DELETE, 0, -1);
    }
    c.call(B_BEGIN_TRAN, 0, 0);
    c.call(B_INSERT, recordLength, 0, bytes(13, recordLength));
    c.call(B_ABORT_TRAN, 0, 0);
    c.setKey("");
    walk(c, 0, B_GET_FIRST, B_GET_NEXT, records + 1, counted, strict);
    c.call(B_CLOSE, 0, 0);
}

}  // namespace fuzzbtrieve
