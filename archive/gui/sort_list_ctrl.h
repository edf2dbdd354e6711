// A report list that keeps one hidden sort key per row, made of tab-separated fields,
// and sorts by the column whose header is clicked: the first click ascending, a second
// click on the same column descending. Ctrl+A selects every row.
#pragma once

#include <QStringList>
#include <QTreeWidget>
#include <string>

// Gives a list the report look both key lists share: flat rows selected whole, several at
// once, and headers that take clicks (the list sorts itself) without a sort arrow.
void SetUpReportList(QTreeView* list);

class CSortListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CSortListCtrl(QWidget* parent = nullptr);

    // Sort code: n > 0 ascending by column n - 1, -n descending, 0 no sort column.
    int m_nSortColumn = 0;

    // Appends a row of cells as given (a cell may hold a tab).
    QTreeWidgetItem* AddRowCells(const QStringList& cells, const std::string& sortKey);
    // Sorts by m_nSortColumn (nothing for 0).
    void Sort();
    // A click on the header of column k.
    void OnColumnClick(int k);
    void DeleteAllRows();
    // The order of two rows' sort keys under a sort code (see CompareSortKeys).
    static int CompareItems(const std::string& key1, const std::string& key2, int sortCode);
    // The sort key of a row.
    static std::string SortKey(const QTreeWidgetItem* item);

signals:
    // A double click anywhere in the list, on a row or not.
    void listDoubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
