// The View-keys list: a table model over the rows of a listing (KeyRowStore), so that a
// list of millions of rows costs little more than the rows' own texts and shows its first
// rows while the listing still runs, and the view over it, which sorts by the column whose
// header is clicked (the first click ascending, a second click on the same column
// descending) and selects every row with Ctrl+A.
#pragma once

#include <QAbstractTableModel>
#include <QTreeView>
#include <cstdint>
#include <vector>

#include "archive/view_keys_core.h"

class CKeyListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CKeyListModel(QObject* parent);

    // The rows the list shows; a listing appends to them.
    KeyRowStore& Rows() { return m_rows; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Empties the list and the rows.
    void Reset();
    // Shows the rows that were listed since the last call.
    void Sync();
    // Orders the rows by a sort code (see CompareSortKeys); selections follow their rows.
    void Sort(int sortCode);
    // The text of a cell of the row shown at `row`.
    QString CellText(int row, int column) const;

private:
    std::size_t RowAt(int row) const { return m_order.empty() ? std::size_t(row) : m_order[std::size_t(row)]; }

    KeyRowStore m_rows;
    int m_shown = 0;
    std::vector<std::uint32_t> m_order;  // empty: listing order
};

class CKeyListView : public QTreeView {
    Q_OBJECT
public:
    explicit CKeyListView(QWidget* parent = nullptr);

    // Sort code: n > 0 ascending by column n - 1, -n descending, 0 listing order.
    int m_nSortColumn = 0;

    CKeyListModel* Model() const { return m_model; }
    KeyRowStore& Rows() const { return m_model->Rows(); }
    int RowCount() const { return m_model->rowCount(); }
    QString CellText(int row, int column) const { return m_model->CellText(row, column); }
    bool IsRowSelected(int row) const;
    void SetRowSelected(int row, bool selected);
    // A click on the header of column k.
    void OnColumnClick(int k);
    // Empties the list; the next listing starts in listing order.
    void Reset();
    // Shows the rows listed meanwhile, with the Seq column wide enough for their numbers.
    void Sync();

private:
    CKeyListModel* m_model;
    int m_seqDigits = 0;
};
