// The archive of the document and the texts of an entry's cells.
#include "archive/seq_archive.h"

void SeqArchive::Clear() {
    // Every write of the add worker was flushed and told when it ran.
    static_cast<void>(seqClose(seq));
    unfinishedAt = -1;
    finalAt = -1;
    lastVerified = true;
    damagedAt = -1;
    damagedSection.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    while (!m_toc.empty()) m_toc.pop_back();
}

void SeqArchive::Append(std::unique_ptr<SeqHeader> entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_toc.push_back(std::move(entry));
}

std::size_t SeqArchive::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_toc.size();
}

std::vector<SeqHeader*> SeqArchive::Entries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<SeqHeader*> out;
    out.reserve(m_toc.size());
    for (const auto& e : m_toc) out.push_back(e.get());
    return out;
}

std::string tocCellText(const SeqHeader& h, int column) {
    switch (column) {
    case 0: return h.name;
    case 1: return std::to_string(unsigned(h.keyLen));
    case 2: return std::to_string(unsigned(h.fixedRecLen));
    case 3: return std::to_string(unsigned(h.maxRecLen));
    case 4: return std::to_string(unsigned(h.keyCount));
    case 5: return std::to_string(long(h.count));
    default: return {};
    }
}
