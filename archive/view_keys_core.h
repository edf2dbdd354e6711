// The View-keys dialog's work without windows: listing the records of data files whose
// keys lie between a start key and an end key, and the text that Copy puts on the
// clipboard.
//
// Keys are bytes, and compare over the file's whole key length as unsigned bytes. The
// start key is the typed text padded with blanks, the end key the typed text padded with
// bytes 0xFF, both to the file's key length (and cut to it): an empty start key starts at
// the first key and an empty end key reaches the last, whatever the keys' bytes and
// length, every key that begins with the end key is in the range, and an end key below
// the start key lists nothing. Key and record texts show every byte read as mirtel shows
// keys (printableText: a byte outside 0x20..0x7E as \xNN, a zero byte too).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "archive/prompts.h"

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
    std::string m_strStartKey;  // as typed; each file pads it to its key length
    std::string m_strEndKey;
    // Receives every row in order.
    std::function<void(const KeyRow&)> m_addRow;
    // Asked before each record: true ends the listing there (a cancel).
    std::function<bool()> m_stop;
    // Told after each file with the number of files done.
    std::function<void(int)> m_fileDone;

    // Lists each file of folder in turn over the typed key range (bytes); a file that
    // fails shows a box and the next one follows.
    void Refresh(const std::string& folder, const std::vector<std::string>& files,
                 const std::string& startKey, const std::string& endKey);
    void ListFileRange(const std::string& folder, const std::string& file);

private:
    UiPrompts& m_prompts;
    StatusSink& m_status;
};

// The rows of one listing, kept compactly for a list of millions of rows: a fixed entry
// of some 24 bytes per row, and the key and record texts one after the other in large
// blocks. One thread may append while another reads; rows never change once appended.
class KeyRowStore {
public:
    KeyRowStore();
    ~KeyRowStore();
    KeyRowStore(const KeyRowStore&) = delete;
    KeyRowStore& operator=(const KeyRowStore&) = delete;

    void Clear();
    void Append(const KeyRow& row);
    std::size_t Size() const;
    KeyRow Row(std::size_t i) const;
    // The text of cell `column` of row i (as keyRowCells gives it).
    std::string Cell(std::size_t i, int column) const;
    // The largest row number so far.
    int LastSeq() const;
    // The rows [0, n) in the order of a sort code (n > 0 ascending by column n - 1, -n
    // descending), as CompareSortKeys orders their sort keys; rows that compare equal
    // keep their listing order.
    std::vector<std::uint32_t> SortedOrder(std::size_t n, int sortCode) const;

private:
    struct Entry;
    struct Data;
    Data* m_data;
};

// The status texts a listing running on another thread gives, kept for the window to
// show when it looks.
class StatusTexts : public StatusSink {
public:
    void SetPaneText(int pane, const std::string& text) override;
    std::string Text(int pane) const;

private:
    mutable std::mutex m_lock;
    std::string m_texts[3];
};

// What a key listing worker needs (the job's keyListing).
struct KeyListingJob {
    std::string folder;
    std::vector<std::string> files;
    std::string startKey;
    std::string endKey;
    KeyRowStore* rows = nullptr;
    StatusTexts* status = nullptr;
    UiPrompts* prompts = nullptr;  // callable from the worker's thread
};

// Worker: lists job.keyListing's files over its key range into its rows, with a bar
// step per file; Cancel ends the listing with the rows listed so far.
struct COperationJob;
int ListKeysThread(COperationJob& job);

// The clipboard text of rows (their cells in list order): a line per row, or per
// selected row when selectionOnly, each ended by "\n". A line holds every cell, tab
// separated, or with keyOnly the key text alone.
std::string clipboardText(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& selected, bool keyOnly, bool selectionOnly);
