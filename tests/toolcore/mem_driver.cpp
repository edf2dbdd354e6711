#include "mem_driver.h"

#include <cstdio>
#include <cstring>

#include "srcfs/fsi_errors.h"
#include "srcfs/fsi_testing.h"

namespace memdrv {

// Keyed by the name exactly as the caller's buffer gives it, with the length from a2.
std::map<std::string, File> files;
Settings settings;
Counters counters;

namespace {

constexpr int kZorIsamRow = 4;

// Read position of one attached handle: the name finds its File again on each call, and current is
// only meaningful once positioned is set by a successful read.
struct Open {
    std::string name;
    std::string current;  // key of the last record read
    bool positioned = false;
};
// A handle is an index into this vector; entries are never removed before reset(), so numbers are
// not reused.
std::vector<Open> opened;

// Records this driver pushes when a call fails; each has its own code so that the texts
// read back from the error pseudo-file can be told apart.
FsErrorRecord ownRecords[4];

// Pushes min(extraErrors, 4) records before returning code: with extraErrors 2, codes 10060 and
// 10061 are pushed. The array is global, so the pushed addresses outlive this call.
FsCode fail(FsCode code) {
    for (int i = 0; i < settings.extraErrors && i < 4; ++i) {
        ownRecords[i] = FsErrorRecord{"ZOR-ISAM", "fs_serve", "ZOR-ISAM", "memdrv",
                                      std::uint16_t(10060 + i)};
        pushError(&ownRecords[i]);
    }
    return code;
}

std::uint16_t& u16(void* p) { return *static_cast<std::uint16_t*>(p); }

// Reads every byte of a key as a driver that sends it on does.
void touchKey(const char* key, std::size_t length) {
    // volatile keeps the loop from being optimised away, so every byte in [key, key+length) is
    // really read.
    volatile unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum = sum + static_cast<unsigned char>(key[i]);
}

// The key pointers point into file.keys, so they stay valid only while that File and its key
// vector are unchanged. Only attach may override keyCount, and only when attachKeyCount is not
// negative.
void describe(File& file, FsFileInfo* info, FsKeyDesc** keys, bool attaching) {
    if (info != nullptr) {
        *info = file.info;
        if (attaching && settings.attachKeyCount >= 0) {
            info->keyCount = std::uint8_t(settings.attachKeyCount);
        }
    }
    if (keys != nullptr) {
        for (std::size_t i = 0; i < file.keys.size(); ++i) keys[i] = &file.keys[i];
    }
}

Open* handleOf(std::uint16_t h) { return h < opened.size() ? &opened[h] : nullptr; }

// The first switch handles services that need no handle. Services it does not handle fall through
// to the handle checks below, and any service still unknown there ends in FS_EIMPLEMENT.
FsCode entry(std::uint16_t service, std::uint16_t a1, std::uint16_t a2, FsRequest* rq,
             void* size, void* out, FsFileInfo* info, FsKeyDesc** keys) {
    switch (service) {
        case FS_PREPARE:
        case FS_QUIT:
            return 0;
        case FS_SETUP:
            ++counters.setups;
            return settings.setupCode != 0 ? fail(settings.setupCode) : 0;
        case FS_MSGTEXT: {
            char text[40];
            std::snprintf(text, sizeof text, "driver detail %d", int(a2));
            // size holds the capacity of the caller's buffer, and snprintf truncates to it; out
            // gets the length actually written.
            std::snprintf(rq->buffer, u16(size), "%s", text);
            if (out != nullptr) u16(out) = std::uint16_t(std::strlen(rq->buffer));
            return 0;
        }
        case FS_INQUIRE:
            ++counters.inquiries;
            if (settings.inquireCode != 0) return fail(settings.inquireCode);
            if (a1 == FS_INQ_EXTENSION) u16(size) = settings.usesExtension;
            // Here size is not a length but the caller's buffer for the extension text.
            if (a1 == FS_INQ_DEFEXT) std::strcpy(static_cast<char*>(size), settings.defaultExt.c_str());
            return 0;
        case FS_INFO: {
            auto it = files.find(std::string(rq->buffer, a2));
            if (it == files.end()) return fail(FS_EFILEABSENT);
            describe(it->second, info, keys, false);
            return 0;
        }
        case FS_CREATE: {
            std::string name(rq->buffer, a2);
            if (files.count(name) != 0) return fail(FS_EFILEEXISTS);
            ++counters.creates;
            File file;
            file.info = *info;
            for (int i = 0; i < info->keyCount; ++i) {
                file.keys.push_back(*keys[i]);
                file.keyNames.push_back(keys[i]->name != nullptr ? keys[i]->name : "");
                // The name text is kept in keyNames, so the stored descriptor keeps no pointer
                // into the caller's memory.
                file.keys.back().name = nullptr;
            }
            file.created = true;
            files[name] = std::move(file);
            return 0;
        }
        case FS_REMOVE:
            ++counters.removes;
            return files.erase(std::string(rq->buffer, a2)) != 0 ? 0 : fail(FS_EFILEABSENT);
        case FS_ATTACH: {
            ++counters.attaches;
            counters.attachBits.push_back(a1);
            if (settings.failAttachCode != 0) return fail(settings.failAttachCode);
            auto it = files.find(std::string(rq->buffer, a2));
            if (it == files.end()) return fail(FS_EFILEABSENT);
            if (it->second.created && settings.failCreatedAttachCode != 0) {
                return fail(settings.failCreatedAttachCode);
            }
            describe(it->second, info, keys, true);
            opened.push_back(Open{it->first, {}, false});
            u16(out) = std::uint16_t(opened.size() - 1);
            return 0;
        }
        case FS_DETACH:
            ++counters.detaches;
            if (settings.failDetachCode != 0) return fail(settings.failDetachCode);
            // Detach only checks that the handle exists; its slot stays, so later calls on the
            // same handle still work.
            return handleOf(a1) != nullptr ? 0 : fail(FS_EUNATTACHED);
        case FS_COMMIT:
            ++counters.commits;
            return settings.failCommitCode != 0 ? fail(settings.failCommitCode) : 0;
        case FS_ROLL:
            ++counters.rolls;
            return settings.failRollCode != 0 ? fail(settings.failRollCode) : 0;
        default:
            break;
    }

    Open* open = handleOf(a1);
    if (open == nullptr) return fail(FS_EUNATTACHED);
    File& file = files[open->name];
    std::size_t keyLen = std::size_t(file.keyLen());
    // Only the masked mode is checked; writeModes records a2 with its other bits as the caller
    // sent them.
    std::uint16_t mode = a2 & FS_MODEMASK;

    if (service == FS_READ) {
        ++counters.reads;
        // reads is counted first, so failReadAt 3 makes the third read fail, counting from
        // reset().
        if (settings.failReadAt != 0 && counters.reads == settings.failReadAt) {
            return fail(settings.failReadCode);
        }
        auto it = file.records.end();
        if (mode == FS_GE) {
            it = file.records.lower_bound(std::string(rq->key, keyLen));
        } else if (mode == FS_NEXT && open->positioned) {
            it = file.records.upper_bound(open->current);
        } else {
            return fail(FS_EBADMODE);
        }
        // End of file is returned directly rather than through fail, so it never pushes the extra
        // error records.
        if (it == file.records.end()) return FS_EENDOFFILE;
        if (it->second.size() > u16(size)) return fail(FS_EBUFSIZE);
        // The key goes to the request's key, as a driver fills it: the whole length.
        std::memset(rq->key, 0, settings.wholeKey ? std::size_t(keyLength(file.keys[0])) : keyLen);
        std::memcpy(rq->key, it->first.data(), keyLen);
        std::memcpy(rq->buffer, it->second.data(), it->second.size());
        u16(out) = std::uint16_t(it->second.size());
        open->current = it->first;
        open->positioned = true;
        return 0;
    }
    if (service == FS_WRITE) {
        ++counters.writes;
        counters.writeModes.push_back(a2);
        if (settings.failWriteAt != 0 && counters.writes == settings.failWriteAt) {
            return fail(FS_EWRITE);
        }
        // For a write, out carries the key length and size carries the record length.
        if (settings.wholeKey) touchKey(rq->key, u16(out));
        std::string record(rq->buffer, u16(size));
        std::string key = record.substr(0, keyLen);
        // The duplicate check comes first, so INSERT refuses an existing key while FORCE replaces
        // the record.
        if (mode == FS_INSERT && file.records.count(key) != 0) return fail(FS_EDUPLICATE);
        if (mode != FS_INSERT && mode != FS_FORCE) return fail(FS_EBADMODE);
        file.records[key] = record;
        return 0;
    }
    if (service == FS_DELETE) {
        ++counters.deletes;
        if (settings.failDeleteCode != 0) return fail(settings.failDeleteCode);
        if (mode != FS_EQ) return fail(FS_EBADMODE);
        if (settings.wholeKey) touchKey(rq->key, u16(size));
        // A missing key is reported bare, like end of file, with no extra error records.
        if (file.records.erase(std::string(rq->key, keyLen)) == 0) return FS_ENOTFOUND;
        return 0;
    }
    return fail(FS_EIMPLEMENT);
}

}  // namespace

void install() { fsiSetDriverEntryForTests(kZorIsamRow, entry); }

// Restores settings and counters to their defaults and drops all files and handles, so each test
// starts from the same state.
void reset() {
    files.clear();
    settings = Settings{};
    counters = Counters{};
    opened.clear();
}

// Builds a file with one character key at offset 0 covering keyLen bytes, and replaces any file
// already stored under that name.
File& addFile(const std::string& name, int keyLen, int maxRecLen,
              const std::vector<std::string>& records, std::uint8_t fileType) {
    File file;
    file.info.maxRecLen = std::uint16_t(maxRecLen);
    file.info.fixedRecLen = std::uint16_t(keyLen);
    file.info.keyed = 1;
    file.info.fileType = fileType;
    file.info.keyCount = 1;
    FsKeyDesc key{};
    key.partCount = 1;
    key.parts[0] = FsKeyPart{FS_CHARACTER, std::uint8_t(keyLen), 0};
    file.keys.push_back(key);
    file.keyNames.push_back("");
    // Records sharing their first keyLen bytes collapse, and the later one wins: with keyLen 4,
    // "A001x" then "A001y" leaves only "A001y".
    for (const auto& r : records) file.records[r.substr(0, std::size_t(keyLen))] = r;
    // The returned reference stays valid until that name is erased or reset() clears the map.
    File& stored = files[name] = std::move(file);
    return stored;
}

}  // namespace memdrv
