// The sortable report list.
#include "archive/gui/sort_list_ctrl.h"

#include <QHeaderView>

#include <cstdlib>

#include "archive/string_tokenizer.h"

namespace {

// The role under which column 0 of each row holds its sort key as bytes.
constexpr int kSortKeyRole = Qt::UserRole + 7;

// A row ordered by its sort key's field of the column the list sorts by.
class SortItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Only the size of the sort code is used, because sortItems already reverses the order for a
    // descending sort; an item that is not in a list sorts by code 1.
    bool operator<(const QTreeWidgetItem& other) const override {
        // The list turns the order round for a descending sort itself.
        const auto* list = qobject_cast<const CSortListCtrl*>(treeWidget());
        const int code = list != nullptr ? std::abs(list->m_nSortColumn) : 1;
        return CSortListCtrl::CompareItems(CSortListCtrl::SortKey(this),
                                           CSortListCtrl::SortKey(&other), code) < 0;
    }
};

}  // namespace

// Qt's own sorting is turned off because the header clicks go to the list, which sorts by its sort
// keys rather than by the cell texts.
void SetUpReportList(QTreeView* list) {
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSortingEnabled(false);
    list->header()->setSectionsClickable(true);
    list->header()->setSortIndicatorShown(false);
}

CSortListCtrl::CSortListCtrl(QWidget* parent) : QTreeWidget(parent) {
    SetUpReportList(this);
    connect(header(), &QHeaderView::sectionClicked, this, &CSortListCtrl::OnColumnClick);
}

int CSortListCtrl::CompareItems(const std::string& key1, const std::string& key2, int sortCode) {
    return CompareSortKeys(key1, key2, sortCode);
}

std::string CSortListCtrl::SortKey(const QTreeWidgetItem* item) {
    return item->data(0, kSortKeyRole).toByteArray().toStdString();
}

// The list takes ownership of the item, and DeleteAllRows frees it through clear.
QTreeWidgetItem* CSortListCtrl::AddRowCells(const QStringList& cells, const std::string& sortKey) {
    auto* item = new SortItem();
    for (int i = 0; i < cells.size(); ++i) item->setText(i, cells[i]);
    item->setData(0, kSortKeyRole, QByteArray::fromStdString(sortKey));
    addTopLevelItem(item);
    return item;
}

void CSortListCtrl::Sort() {
    // Code 0 keeps the rows in the order they were added and hides no sort indicator that is
    // already shown.
    if (m_nSortColumn == 0) return;
    // Example: a code of -2 sorts by column 1, descending.
    const int column = std::abs(m_nSortColumn) - 1;
    const Qt::SortOrder order = m_nSortColumn > 0 ? Qt::AscendingOrder : Qt::DescendingOrder;
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(column, order);
    sortItems(column, order);
}

void CSortListCtrl::OnColumnClick(int k) {
    // Example: with code 2, a click on column 1 gives -2, a second click gives 2 again, and a
    // click on column 0 gives 1 (ascending).
    m_nSortColumn = k + 1 == std::abs(m_nSortColumn) ? -m_nSortColumn : k + 1;
    Sort();
}

void CSortListCtrl::DeleteAllRows() { clear(); }

void CSortListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // The base class handles the click first, so any change of selection has already happened when
    // the signal arrives.
    QTreeWidget::mouseDoubleClickEvent(event);
    emit listDoubleClicked();
}
