// The list view: one row per table-of-contents entry, in archive order, with the
// columns File Name, Key Length, Min Record Length, Max Record Length, Keys and Records.
// The model keeps its own list of entry pointers, taken on the user-interface thread
// when rows are appended, so a worker appending to the table never races a repaint.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include "archive/seq_archive.h"

class CVexloDoc;

class TocModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void Clear();
    // Rows for the entries beyond the current rows (all anew when there are fewer).
    void Append(const std::vector<SeqHeader*>& entries);
    SeqHeader* Entry(int row) const { return m_rows[std::size_t(row)]; }

private:
    std::vector<SeqHeader*> m_rows;
};

class CVexloView : public QTableView {
    Q_OBJECT
public:
    explicit CVexloView(CVexloDoc* doc, QWidget* parent = nullptr);

    enum { kHintClear = 10, kHintAppend = 11 };
    void OnUpdate(int hint);
    TocModel* Model() const { return m_model; }
    CVexloDoc* Document() const { return m_doc; }
    // The batch extraction of the command line: 0 extracted (or nothing matched),
    // 1 failed, 2 cancelled.
    int RunBatch(const class CVexloCommandLineInfo& info);
    // Extract Files: with batch, the command line chooses; else the Extract dialog.
    // The same status as RunBatch (2 also when the dialog was cancelled).
    int DoExtract(bool batch);
    void OnExtractFiles() { DoExtract(false); }
    // Indexes of the selected rows, in order.
    std::vector<int> SelectedRows() const;

private:
    CVexloDoc* m_doc;
    TocModel* m_model;
};
