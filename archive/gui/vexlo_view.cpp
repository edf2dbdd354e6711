// The list view of the table of contents.
#include "archive/gui/vexlo_view.h"

#include <QHeaderView>
#include <algorithm>

#include "archive/app.h"
#include "archive/gui/vexlo_doc.h"

namespace {

const char* const kHeadings[] = {"File Name", "Key Length", "Min Record Length",
                                 "Max Record Length", "Keys", "Records"};
const int kWidths[] = {100, 70, 120, 120, 60, 60};

}  // namespace

int TocModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TocModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QVariant TocModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(m_rows.size())) return {};
    if (role == Qt::DisplayRole) {
        return QString::fromLocal8Bit(tocCellText(*m_rows[std::size_t(index.row())], index.column()).c_str());
    }
    if (role == Qt::TextAlignmentRole) {
        return int((index.column() == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    }
    return {};
}

QVariant TocModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section > 5) return {};
    if (role == Qt::DisplayRole) return QString(kHeadings[section]);
    if (role == Qt::TextAlignmentRole) {
        return int((section == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    }
    return {};
}

void TocModel::Clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TocModel::Append(const std::vector<SeqHeader*>& entries) {
    if (m_rows.size() > entries.size()) Clear();
    const std::size_t from = m_rows.size();
    if (from == entries.size()) return;
    beginInsertRows({}, int(from), int(entries.size()) - 1);
    m_rows.insert(m_rows.end(), entries.begin() + std::ptrdiff_t(from), entries.end());
    endInsertRows();
}

CVexloView::CVexloView(CVexloDoc* doc, QWidget* parent)
    : QTableView(parent), m_doc(doc), m_model(new TocModel(this)) {
    theApp.m_pView = this;
    setModel(m_model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    setWordWrap(false);
    verticalHeader()->hide();
    horizontalHeader()->setHighlightSections(false);
    for (int c = 0; c < 6; ++c) setColumnWidth(c, kWidths[c]);
    connect(doc, &CVexloDoc::cleared, this, [this] { OnUpdate(kHintClear); });
    connect(doc, &CVexloDoc::rowsAppended, this, [this] { OnUpdate(kHintAppend); });
}

void CVexloView::OnUpdate(int hint) {
    if (hint == kHintClear) {
        m_model->Clear();
    } else if (hint == kHintAppend) {
        m_model->Append(m_doc->m_archive.Entries());
    }
}

std::vector<int> CVexloView::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

int CVexloView::RunBatch(const CVexloCommandLineInfo&) { return 0; }
