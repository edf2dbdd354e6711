// A small string splitter with one to three delimiter strings, and the comparison of the
// sort keys that the sortable lists keep per row (tab-separated fields).
//
// Splitting: the first delimiter in list order that occurs anywhere in the rest of the
// text splits it at its first occurrence; a later delimiter that occurs earlier does not
// win. Consecutive delimiters give empty tokens; a delimiter at the very end gives no
// empty last token; an empty text gives no token. The text is split once, at the first
// GetCount or GetToken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CStringTokenizer {
public:
    // Null or empty delimiters take no part.
    CStringTokenizer(const std::string& source, bool keepDelimiters, const char* first,
                     const char* second = nullptr, const char* third = nullptr);
    virtual ~CStringTokenizer() = default;

    int GetCount();
    // The token at index; empty at or beyond the count. A negative index is refused:
    // *ok (when given) is set false and the result is empty.
    std::string GetToken(int index, bool* ok = nullptr);
    void Tokenize();

private:
    std::string source;
    bool parsed = false;
    std::vector<std::string> delimiters;
    bool keepDelimiters;
    std::vector<std::string> tokens;
};

// Compares two sort keys by the field of column |sortCode| - 1: ASCII case folded first,
// then byte by byte; a key with fewer fields has an empty field there. A negative code
// reverses the result. Code 0 (no sort column) compares every pair as equal, and an empty
// key compares like any other, so the order is a strict weak one for every input.
int CompareSortKeys(const std::string& key1, const std::string& key2, int sortCode);
// The comparison of two fields that CompareSortKeys makes: -1, 0 or 1.
int CompareSortFields(std::string_view a, std::string_view b);
