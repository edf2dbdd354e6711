// Key-range listing and the clipboard text of the View-keys dialog.
#include "archive/view_keys_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/manage_core.h"
#include "archive/prompts.h"
#include "isam/zi.h"

using namespace zorvik::isam;

namespace {

constexpr int kKeysColumn = 4;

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

void CKeyListing::Refresh(const std::string& folder, const std::vector<std::string>& files,
                          const std::string& startKey, const std::string& endKey) {
    m_nFileCount = 0;
    m_nTotalCount = 0;
    m_strStartKey = startKey + std::string(128, ' ');
    m_strEndKey = endKey + std::string(128, '\xFF');
    std::string base = folder;
    if (!base.empty() && base.back() != '/') base += '/';
    for (const std::string& file : files) {
        m_nFileCount = 0;
        ListFileRange(base, file);
    }
}

void CKeyListing::ListFileRange(const std::string& folder, const std::string& file) {
    const std::string path = folder + file;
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
    std::memcpy(record.data(), m_strStartKey.data(), std::min<std::size_t>(keyLength, m_strStartKey.size()));
    const std::string endKey = m_strEndKey.substr(0, std::size_t(keyLength));
    std::vector<char> key(std::size_t(keyLength) + 1, '\0');

    bool stopped = false;
    int n = ziread(handle, record.data(), length, ZI_GE);
    while (n > 0) {
        std::memcpy(key.data(), record.data(), std::size_t(keyLength));
        key[std::size_t(keyLength)] = '\0';
        // Both compare as NUL-terminated strings of unsigned bytes.
        if (std::strcmp(key.data(), endKey.c_str()) > 0) {
            stopped = true;
            break;
        }
        KeyRow row;
        row.seq = m_nTotalCount + 1;
        row.file = file;
        row.keyLength = keyLength;
        row.recordLength = maxRecord;
        row.key = keyText(key.data(), std::size_t(keyLength));
        row.record = keyText(record.data(), std::size_t(n));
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
    const int reason = stopped ? 0 : zierrno();
    if (reason != 0 && reason != ZI_EEOF && reason != ZI_ENOTFOUND) {
        m_prompts.Message(engineErrorText(file), BoxIcon::None);
    }
    ziclose(handle);
}

std::string clipboardText(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& selected, bool keyOnly, bool selectionOnly) {
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (selectionOnly && !(r < selected.size() && selected[r])) continue;
        const std::vector<std::string>& cells = rows[r];
        if (keyOnly) {
            if (cells.size() > kKeysColumn) text += cells[kKeysColumn];
        } else {
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (c > 0) text += '\t';
                text += cells[c];
            }
        }
        text += '\n';
    }
    return text;
}
