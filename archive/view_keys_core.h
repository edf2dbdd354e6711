// The View-keys dialog's work without windows: listing the records of data files whose
// keys lie between a start key and an end key, and the text that Copy puts on the
// clipboard.
//
// Keys are bytes. The start key is the typed text padded with 128 blanks, the end key
// the typed text padded with 128 bytes 0xFF, both cut to the file's key length: an empty
// start key starts at the first key, an empty end key reaches the last, and an end key
// below the start key lists nothing. Key and record texts show bytes outside 0x20..0x7E
// as '?', and a record ends at its first NUL byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

class StatusSink;
class UiPrompts;

// One listed record.
struct KeyRow {
    int seq = 0;  // 1-based over every file of one Refresh
    std::string file;
    int keyLength = 0;
    int recordLength = 0;  // the file's maximum record length
    std::string key;
    std::string record;
};

// The six cells: Seq, File Name, Key Length, Record Length, Keys, Records.
std::vector<std::string> keyRowCells(const KeyRow& row);
// "%7.7d\t%s\t%4.4d\t%4.4d\t%s\t%s": numbers padded so they sort by value.
std::string keyRowSortKey(const KeyRow& row);

class CKeyListing {
public:
    CKeyListing(UiPrompts& prompts, StatusSink& status) : m_prompts(prompts), m_status(status) {}

    int m_nFileCount = 0;
    int m_nTotalCount = 0;
    std::string m_strStartKey;
    std::string m_strEndKey;
    // Receives every row in order.
    std::function<void(const KeyRow&)> m_addRow;

    // Lists each file of folder in turn over the typed key range (bytes); a file that
    // fails shows a box and the next one follows.
    void Refresh(const std::string& folder, const std::vector<std::string>& files,
                 const std::string& startKey, const std::string& endKey);
    void ListFileRange(const std::string& folder, const std::string& file);

private:
    UiPrompts& m_prompts;
    StatusSink& m_status;
};

// The clipboard text of rows (their cells in list order): a line per row, or per
// selected row when selectionOnly, each ended by "\n". A line holds every cell, tab
// separated, or with keyOnly the key text alone.
std::string clipboardText(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& selected, bool keyOnly, bool selectionOnly);
