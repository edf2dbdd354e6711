// Key-range listing and the clipboard text of the View-keys dialog.
#include "archive/view_keys_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>

#include "archive/manage_core.h"
#include "archive/worker_job.h"
#include "archive/prompts.h"
#include "archive/string_tokenizer.h"
#include "toolcore/messages.h"
#include "isam/zi.h"

using namespace zorvik::isam;

namespace {

// Index of the Keys cell among the six that keyRowCells gives, and so the cell that a key-only
// copy takes from each row.
constexpr int kKeysColumn = 4;

// Zero-pads to at least width digits and never cuts a longer number: padded(42, 7) gives
// "0000042", so these fields sort as text in the same order as by value.
std::string padded(int value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*d", width, value);
    return buffer;
}

}  // namespace

std::vector<std::string> keyRowCells(const KeyRow& row) {
    return {std::to_string(row.seq), row.file, std::to_string(row.keyLength),
            std::to_string(row.recordLength), row.key, row.record};
}

std::string keyRowSortKey(const KeyRow& row) {
    return padded(row.seq, 7) + "\t" + row.file + "\t" + padded(row.keyLength, 4) + "\t" +
           padded(row.recordLength, 4) + "\t" + row.key + "\t" + row.record;
}

// Counts start from zero on each call, so row numbers run from 1 across all the files of this
// call.
void CKeyListing::Refresh(const std::string& folder, const std::vector<std::string>& files,
                          const std::string& startKey, const std::string& endKey) {
    m_nFileCount = 0;
    m_nTotalCount = 0;
    m_strStartKey = startKey;
    m_strEndKey = endKey;
    std::string base = folder;
    // A folder without a trailing '/' gets one; an empty folder leaves each file name to be opened
    // as given.
    if (!base.empty() && base.back() != '/') base += '/';
    int done = 0;
    for (const std::string& file : files) {
        // A stop request is checked before each file, and ListFileRange checks it again before
        // each record.
        if (m_stop && m_stop()) break;
        m_nFileCount = 0;
        ListFileRange(base, file);
        // A file that failed to open still counts as done, so the bar reaches the file count.
        if (m_fileDone) m_fileDone(++done);
    }
}

void CKeyListing::ListFileRange(const std::string& folder, const std::string& file) {
    const std::string path = folder + file;
    // On an open failure the box names the file and the listing returns, so Refresh moves on to
    // the next file.
    const int handle = ziopen(path.c_str(), 0);
    if (handle < 0) {
        m_prompts.Message(engineErrorText(file), BoxIcon::None);
        return;
    }
    const int keyLength = zikeylen(handle);
    const int maxRecord = zireclen(handle);
    // Records longer than the maximum record length show only that much.
    const int length = std::max(keyLength, maxRecord);
    std::vector<char> record(std::size_t(length) + 1, '\0');
    const std::size_t keyBytes = std::size_t(keyLength);
    // An empty start key is the lowest key there is, all zero bytes; a typed one is
    // padded with blanks to the whole key length. The end key is padded with 0xFF
    // bytes, so every key that begins with it is in the range, and an empty one is the
    // highest key there is.
    if (!m_strStartKey.empty()) {
        // With a key length of 6, start "AB" becomes "AB" plus four blanks, and the ZI_GE read
        // begins at the first key at or above it.
        const std::string start = (m_strStartKey + std::string(keyBytes, ' ')).substr(0, keyBytes);
        std::memcpy(record.data(), start.data(), keyBytes);
    }
    // With a key length of 6, end "AB" becomes "AB" plus four 0xFF bytes, so "ABZZZZ" is listed
    // and "AC0000" ends the listing.
    const std::string endKey = (m_strEndKey + std::string(keyBytes, '\xFF')).substr(0, keyBytes);
    std::vector<char> key(keyBytes + 1, '\0');

    bool stopped = false;
    int n = ziread(handle, record.data(), length, ZI_GE);
    while (n > 0) {
        if (m_stop && m_stop()) {
            stopped = true;
            break;
        }
        std::memcpy(key.data(), record.data(), keyBytes);
        key[keyBytes] = '\0';
        // Over the whole key, as unsigned bytes: the order the file keeps its keys in.
        if (std::memcmp(key.data(), endKey.data(), keyBytes) > 0) {
            stopped = true;
            break;
        }
        KeyRow row;
        // Row numbers continue across files; m_nFileCount counts only the current file.
        row.seq = m_nTotalCount + 1;
        row.file = file;
        row.keyLength = keyLength;
        row.recordLength = maxRecord;
        // Every byte, as mirtel shows keys: a zero byte (a binary key) ends nothing, and
        // two different keys never show alike.
        row.key = printableText(key.data(), keyBytes);
        row.record = printableText(record.data(), std::size_t(n));
        if (m_addRow) m_addRow(row);
        m_status.SetPaneText(0, "Processing File [" + file + "] Key [" + row.key + "]");
        ++m_nTotalCount;
        ++m_nFileCount;
        char counts[96];
        std::snprintf(counts, sizeof counts, "Record Count : This File %d Total %d", m_nFileCount,
                      m_nTotalCount);
        m_status.SetPaneText(2, counts);
        std::fill(record.begin(), record.end(), '\0');
        n = ziread(handle, record.data(), length, ZI_NEXT);
    }
    // A stop by cancel or by passing the end key skips the engine's error code. Otherwise, end of
    // file and not found are the normal ways the reads end, and any other code shows a box.
    const int reason = stopped ? 0 : zierrno();
    if (reason != 0 && reason != ZI_EEOF && reason != ZI_ENOTFOUND) {
        m_prompts.Message(engineErrorText(file), BoxIcon::None);
    }
    // Reached on every path after a successful open, so each opened handle is closed.
    ziclose(handle);
}

// --- the rows of a listing ------------------------------------------------------------

struct KeyRowStore::Entry {
    // Holds the block index times kBlock plus the offset inside that block; text() splits it back
    // into those two parts.
    std::uint64_t text;         // where the key text begins; the record text follows it
    std::uint32_t seq;
    std::uint16_t file;         // index into the file names
    std::uint16_t keyLength;
    std::uint16_t recordLength;
    std::uint16_t keyBytes;
    std::uint16_t recordBytes;
};

struct KeyRowStore::Data {
    // Each block is 1 MiB, unless one row's texts are longer; that row then gets a block of its
    // own size.
    static constexpr std::size_t kBlock = 1 << 20;
    mutable std::mutex lock;
    std::deque<Entry> entries;
    std::vector<std::unique_ptr<char[]>> blocks;
    // Starting at kBlock, a full block, makes the first store allocate, just as Clear leaves it.
    std::size_t used = kBlock;  // in the last block
    std::vector<std::string> files;

    std::string_view text(std::uint64_t at, std::size_t n) const {
        if (n == 0) return {};  // an empty text may lie past the last block
        return {blocks[std::size_t(at / kBlock)].get() + at % kBlock, n};
    }
    std::uint64_t store(const std::string& a, const std::string& b) {
        const std::size_t n = a.size() + b.size();
        // Texts are never split across blocks. If a row's texts do not fit in the rest of the
        // current block, a new block is started and that rest stays unused.
        if (blocks.empty() || used + n > kBlock) {
            blocks.push_back(std::make_unique<char[]>(std::max(kBlock, n)));
            used = 0;
        }
        char* to = blocks.back().get() + used;
        std::memcpy(to, a.data(), a.size());
        std::memcpy(to + a.size(), b.data(), b.size());
        // For example, the second block at offset 100 gives 1048676. An empty row stored when used
        // equals kBlock gets an offset one block past the last one, which is why text() returns
        // early for n == 0.
        const std::uint64_t at = std::uint64_t(blocks.size() - 1) * kBlock + used;
        used += n;
        return at;
    }
    std::uint16_t fileIndex(const std::string& name) {
        // Rows come file by file: the last name is nearly always the one.
        for (std::size_t i = files.size(); i-- > 0;) {
            if (files[i] == name) return std::uint16_t(i);
        }
        files.push_back(name);
        return std::uint16_t(files.size() - 1);
    }
    // Columns follow keyRowCells; any other column number gives an empty text.
    std::string cell(const Entry& e, int column) const {
        switch (column) {
        case 0: return std::to_string(e.seq);
        case 1: return files[e.file];
        case 2: return std::to_string(e.keyLength);
        case 3: return std::to_string(e.recordLength);
        case 4: return std::string(text(e.text, e.keyBytes));
        case 5: return std::string(text(e.text + e.keyBytes, e.recordBytes));
        default: return {};
        }
    }
};

KeyRowStore::KeyRowStore() : m_data(new Data) {}
KeyRowStore::~KeyRowStore() { delete m_data; }

void KeyRowStore::Clear() {
    std::lock_guard<std::mutex> lock(m_data->lock);
    m_data->entries.clear();
    // Frees the memory as well as the entries, so a cleared store of millions of rows gives its
    // space back.
    m_data->entries.shrink_to_fit();
    m_data->blocks.clear();
    m_data->used = Data::kBlock;
    m_data->files.clear();
}

void KeyRowStore::Append(const KeyRow& row) {
    // A key is at most 250 bytes and a record at most 16000: both fit 16 bits.
    const std::string key = row.key.substr(0, 0xFFFF);
    const std::string record = row.record.substr(0, 0xFFFF);
    // The texts are cut before the lock is taken, so a reader waits only for the copy into the
    // blocks.
    std::lock_guard<std::mutex> lock(m_data->lock);
    Entry e{};
    e.text = m_data->store(key, record);
    e.seq = std::uint32_t(row.seq);
    // Each name is stored only once, and every row of a file shares its index.
    e.file = m_data->fileIndex(row.file);
    e.keyLength = std::uint16_t(row.keyLength);
    e.recordLength = std::uint16_t(row.recordLength);
    e.keyBytes = std::uint16_t(key.size());
    e.recordBytes = std::uint16_t(record.size());
    m_data->entries.push_back(e);
}

std::size_t KeyRowStore::Size() const {
    std::lock_guard<std::mutex> lock(m_data->lock);
    return m_data->entries.size();
}

int KeyRowStore::LastSeq() const {
    std::lock_guard<std::mutex> lock(m_data->lock);
    return m_data->entries.empty() ? 0 : int(m_data->entries.back().seq);
}

KeyRow KeyRowStore::Row(std::size_t i) const {
    std::lock_guard<std::mutex> lock(m_data->lock);
    // at() throws for a row past the end, while Cell returns an empty text in that case.
    const Entry& e = m_data->entries.at(i);
    KeyRow row;
    row.seq = int(e.seq);
    row.file = m_data->files[e.file];
    row.keyLength = e.keyLength;
    row.recordLength = e.recordLength;
    row.key = m_data->cell(e, 4);
    row.record = m_data->cell(e, 5);
    return row;
}

std::string KeyRowStore::Cell(std::size_t i, int column) const {
    std::lock_guard<std::mutex> lock(m_data->lock);
    if (i >= m_data->entries.size()) return {};
    return m_data->cell(m_data->entries[i], column);
}

// n is capped at the current size, so a count taken before more rows were appended still gives a
// valid order.
std::vector<std::uint32_t> KeyRowStore::SortedOrder(std::size_t n, int sortCode) const {
    std::lock_guard<std::mutex> lock(m_data->lock);
    const Data& d = *m_data;
    n = std::min(n, d.entries.size());
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = std::uint32_t(i);
    if (sortCode == 0) return order;
    // A sort code of -5, for example, sorts column 4 (Keys) in descending order; 0 keeps listing
    // order.
    const int column = std::abs(sortCode) - 1;
    const int sign = sortCode < 0 ? -1 : 1;
    // The numbers compare as their zero-padded sort-key fields do: by value.
    auto number = [](unsigned a, unsigned b) { return a < b ? -1 : a > b ? 1 : 0; };
    auto compare = [&](std::uint32_t x, std::uint32_t y) {
        const Entry& a = d.entries[x];
        const Entry& b = d.entries[y];
        switch (column) {
        case 0: return number(a.seq, b.seq);
        // Rows of the same file compare equal without comparing their names.
        case 1: return a.file == b.file ? 0 : CompareSortFields(d.files[a.file], d.files[b.file]);
        case 2: return number(a.keyLength, b.keyLength);
        case 3: return number(a.recordLength, b.recordLength);
        case 4: return CompareSortFields(d.text(a.text, a.keyBytes), d.text(b.text, b.keyBytes));
        case 5:
            return CompareSortFields(d.text(a.text + a.keyBytes, a.recordBytes),
                                     d.text(b.text + b.keyBytes, b.recordBytes));
        default: return 0;
        }
    };
    // Multiplying by sign flips the comparison for a descending sort without changing how equal
    // rows compare, so stable_sort keeps equal rows in listing order either way.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return sign * compare(x, y) < 0; });
    return order;
}

void StatusTexts::SetPaneText(int pane, const std::string& text) {
    // Only panes 0 to 2 exist; other pane numbers are ignored without an error.
    if (pane < 0 || pane > 2) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_texts[pane] = text;
}

std::string StatusTexts::Text(int pane) const {
    if (pane < 0 || pane > 2) return {};
    std::lock_guard<std::mutex> lock(m_lock);
    return m_texts[pane];
}

int ListKeysThread(COperationJob& job) {
    KeyListingJob& k = *job.keyListing;
    // The engine serves each thread that attached itself.
    if (ziinit() != 0) {
        const char* reason = zierrmsg(zierrno());
        pushMessage("%s", reason != nullptr ? reason : "(null)");
        job.Send(kCodeFinished, 1);
        return 0;
    }
    // The bar has one step per file, and m_fileDone moves it to the count of files done.
    job.StartBar(std::int64_t(k.files.size()));
    CKeyListing listing(*k.prompts, *k.status);
    listing.m_addRow = [&k](const KeyRow& row) { k.rows->Append(row); };
    listing.m_stop = [&job] { return job.Cancelled(); };
    listing.m_fileDone = [&job](int done) { job.AdvanceBar(done); };
    listing.Refresh(k.folder, k.files, k.startKey, k.endKey);
    // Called on every path where ziinit succeeded, including after a cancel.
    ziexit();
    // A cancelled listing also finishes with code 0, and the rows listed so far stay in the store.
    job.Send(kCodeFinished, 0);
    return 0;
}

std::string clipboardText(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& selected, bool keyOnly, bool selectionOnly) {
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // A row counts as selected only if it has a true flag, so rows past the end of selected
        // are left out.
        if (selectionOnly && !(r < selected.size() && selected[r])) continue;
        const std::vector<std::string>& cells = rows[r];
        if (keyOnly) {
            // A row with fewer than five cells still gives a line, but an empty one.
            if (cells.size() > kKeysColumn) text += cells[kKeysColumn];
        } else {
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (c > 0) text += '\t';
                text += cells[c];
            }
        }
        // Every line ends with a newline, the last one included; no rows give an empty text.
        text += '\n';
    }
    return text;
}
