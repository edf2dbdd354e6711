// The string splitter and the sort-key comparison.
#include "archive/string_tokenizer.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Field `column` of a tab-separated key, or empty when it has fewer fields.
std::string field(const std::string& key, int column) {
    CStringTokenizer fields(key, false, "\t");
    return fields.GetToken(column);
}

int lowerByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

// Case-folded comparison (ASCII letters only), then the plain byte order.
int CompareSortFields(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int d = lowerByte(static_cast<unsigned char>(a[i])) -
                      lowerByte(static_cast<unsigned char>(b[i]));
        if (d != 0) return d < 0 ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int plain = a.compare(b);
    return plain < 0 ? -1 : plain > 0 ? 1 : 0;
}

CStringTokenizer::CStringTokenizer(const std::string& text, bool keep, const char* first,
                                   const char* second, const char* third)
    : source(text), keepDelimiters(keep) {
    for (const char* d : {first, second, third}) {
        if (d != nullptr) delimiters.emplace_back(d);
    }
}

int CStringTokenizer::GetCount() {
    if (!parsed) Tokenize();
    return static_cast<int>(tokens.size());
}

std::string CStringTokenizer::GetToken(int index, bool* ok) {
    if (ok != nullptr) *ok = index >= 0;
    if (index < 0) return {};
    if (!parsed) Tokenize();
    return static_cast<std::size_t>(index) < tokens.size() ? tokens[std::size_t(index)]
                                                           : std::string();
}

void CStringTokenizer::Tokenize() {
    tokens.clear();
    // Each delimiter's next occurrence at or after some earlier split: still its next one
    // while it lies ahead, and a delimiter absent from the rest stays absent. So the text
    // is searched once per delimiter, not once per token and delimiter.
    constexpr std::size_t kUnsearched = std::string::npos - 1;
    std::vector<std::size_t> next(delimiters.size(), kUnsearched);
    std::size_t at = 0;
    while (at < source.size()) {
        std::size_t split = std::string::npos;
        const std::string* found = nullptr;
        for (std::size_t i = 0; i < delimiters.size(); ++i) {
            const std::string& d = delimiters[i];
            if (d.empty() || next[i] == std::string::npos) continue;
            if (next[i] == kUnsearched || next[i] < at) next[i] = source.find(d, at);
            split = next[i];
            if (split != std::string::npos) {
                found = &d;
                break;
            }
        }
        if (found == nullptr) {
            tokens.push_back(source.substr(at));
            break;
        }
        tokens.push_back(source.substr(at, split - at));
        if (keepDelimiters) tokens.push_back(*found);
        at = split + found->size();
    }
    parsed = true;
}

int CompareSortKeys(const std::string& key1, const std::string& key2, int sortCode) {
    if (sortCode == 0) return 0;
    const int column = std::abs(sortCode) - 1;
    const int result = CompareSortFields(field(key1, column), field(key2, column));
    return sortCode < 0 ? -result : result;
}
