// The View-keys list.
#include "archive/gui/key_list_view.h"

#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStyle>

#include <cstdlib>

#include "archive/gui/sort_list_ctrl.h"
#include "archive/view_keys_core.h"

namespace {

// The order matches the columns 0 to 5, which is why columnCount and headerData stop at 6.
const char* const kHeadings[] = {"Seq", "File Name", "Key Length", "Record Length", "Keys", "Records"};

}  // namespace

CKeyListModel::CKeyListModel(QObject* parent) : QAbstractTableModel(parent) {}

// A flat table: no row has children.
int CKeyListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_shown; }

int CKeyListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QString CKeyListModel::CellText(int row, int column) const {
    // Rows in the store beyond m_shown are not yet announced to the view, so they yield empty
    // text.
    if (row < 0 || row >= m_shown) return {};
    // RowAt maps a shown position to its store row through the sort order.
    const std::string text = m_rows.Cell(RowAt(row), column);
    // File names are the file system's bytes; keys and records are bytes shown one
    // character each.
    return column == 1 ? QFile::decodeName(text.c_str()) : QString::fromLatin1(text.c_str());
}

QVariant CKeyListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return CellText(index.row(), index.column());
}

QVariant CKeyListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 6) return {};
    return QString(kHeadings[section]);
}

void CKeyListModel::Reset() {
    beginResetModel();
    m_rows.Clear();
    m_shown = 0;
    m_order.clear();
    endResetModel();
}

void CKeyListModel::Sync() {
    // Capped so the count fits Qt's int rows.
    const std::size_t size = std::min<std::size_t>(m_rows.Size(), 0x7FFFFFFF);
    if (int(size) <= m_shown) return;
    beginInsertRows(QModelIndex(), m_shown, int(size) - 1);
    // When sorted, new rows are appended at the end in listing order rather than merged into the
    // sort: a sorted list of 3 rows synced to 5 gets 3 and 4 appended.
    if (!m_order.empty()) {
        for (std::size_t i = std::size_t(m_shown); i < size; ++i) m_order.push_back(std::uint32_t(i));
    }
    m_shown = int(size);
    endInsertRows();
}

void CKeyListModel::Sort(int sortCode) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Persistent indexes, such as the selection and the current row, are recorded as store rows
    // before the order changes, then moved to their new positions.
    const QModelIndexList before = persistentIndexList();
    std::vector<std::uint32_t> rowsBefore;
    rowsBefore.reserve(std::size_t(before.size()));
    for (const QModelIndex& i : before) rowsBefore.push_back(std::uint32_t(RowAt(i.row())));
    m_order = m_rows.SortedOrder(std::size_t(m_shown), sortCode);
    std::vector<std::uint32_t> where(m_order.size());
    // where inverts the order: m_order {2,0,1} gives where[2]=0, where[0]=1 and where[1]=2.
    for (std::size_t i = 0; i < m_order.size(); ++i) where[m_order[i]] = std::uint32_t(i);
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype k = 0; k < before.size(); ++k) {
        after << index(int(where[rowsBefore[std::size_t(k)]]), before[k].column());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// The model is parented to the view, which owns it.
CKeyListView::CKeyListView(QWidget* parent) : QTreeView(parent), m_model(new CKeyListModel(this)) {
    setModel(m_model);
    SetUpReportList(this);
    header()->setStretchLastSection(false);
    connect(header(), &QHeaderView::sectionClicked, this, &CKeyListView::OnColumnClick);
}

bool CKeyListView::IsRowSelected(int row) const {
    return selectionModel()->isRowSelected(row, QModelIndex());
}

void CKeyListView::SetRowSelected(int row, bool selected) {
    const QModelIndex index = m_model->index(row, 0);
    selectionModel()->select(index, (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                        QItemSelectionModel::Rows);
}

void CKeyListView::OnColumnClick(int k) {
    // A second click on the same column flips the sign, and any other column starts ascending:
    // clicking k=2 gives 3, then -3, then 3; clicking k=0 gives 1. Clicks never give 0.
    m_nSortColumn = k + 1 == std::abs(m_nSortColumn) ? -m_nSortColumn : k + 1;
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(k, m_nSortColumn > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    m_model->Sort(m_nSortColumn);
}

void CKeyListView::Reset() {
    // The model reset also empties m_order, so the list returns to listing order.
    m_nSortColumn = 0;
    header()->setSortIndicatorShown(false);
    m_model->Reset();
    // Zero makes the next Sync measure the Seq width again.
    m_seqDigits = 0;
}

void CKeyListView::Sync() {
    m_model->Sync();
    // Seq as wide as its largest number (or its heading), never cut.
    const int rows = m_model->rowCount();
    // The width is recomputed only when the digit count changes, for example from 999 to 1000
    // rows, and is measured on a string of that many zeros.
    const int digits = int(QString::number(rows).size());
    if (digits == m_seqDigits) return;
    m_seqDigits = digits;
    const QFontMetrics metrics(font());
    const int numbers = metrics.horizontalAdvance(QString(std::max(digits, 1), QChar('0')));
    const int heading = QFontMetrics(header()->font()).horizontalAdvance(QString(kHeadings[0]));
    // Room for the cell margins and the header's sort arrow.
    const int margin = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 12;
    // The widest of a 50-pixel floor, the numbers with their margins, and the heading with its
    // margins plus 12 more.
    setColumnWidth(0, std::max({50, numbers + margin, heading + margin + 12}));
}
