// The list view of the table of contents.
#include "archive/gui/vexlo_view.h"

#include <QHeaderView>
#include <algorithm>
#include <cstdio>

#include "archive/app.h"
#include "archive/gui/extract_dialog.h"
#include "archive/gui/progress_dialog.h"
#include "archive/gui/qt_prompts.h"
#include "archive/gui/vexlo_doc.h"
#include "archive/transfer.h"

namespace {

// Column headings by section, 0 to 5. columnCount, the bound in headerData and kWidths all assume
// these same six columns, so they change together.
const char* const kHeadings[] = {"File Name", "Key Length", "Min Record Length",
                                 "Max Record Length", "Keys", "Records"};
// Starting pixel widths, one per heading. The constructor sets them once, and the user may resize
// the columns afterwards.
const int kWidths[] = {100, 70, 120, 120, 60, 60};

}  // namespace

int TocModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invisible root has rows, and a valid parent never has children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TocModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QVariant TocModel::data(const QModelIndex& index, int role) const {
    // Ignores a row at or past m_rows, such as an index kept from before a Clear.
    if (!index.isValid() || index.row() >= int(m_rows.size())) return {};
    if (role == Qt::DisplayRole) {
        // The entry pointer's cell text comes from tocCellText and is decoded from the local 8-bit
        // encoding.
        return QString::fromLocal8Bit(tocCellText(*m_rows[std::size_t(index.row())], index.column()).c_str());
    }
    if (role == Qt::TextAlignmentRole) {
        // The name column aligns left and the numeric columns align right, the same as their
        // headings.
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

// entries is the document's whole list, not only the new part. Example: with 5 rows, 8 entries
// insert rows 5 to 7, and 3 entries clear the model and then insert rows 0 to 2.
void TocModel::Append(const std::vector<SeqHeader*>& entries) {
    if (m_rows.size() > entries.size()) Clear();
    const std::size_t from = m_rows.size();
    // Returns early with nothing new, so beginInsertRows is never given a last row smaller than
    // its first.
    if (from == entries.size()) return;
    beginInsertRows({}, int(from), int(entries.size()) - 1);
    m_rows.insert(m_rows.end(), entries.begin() + std::ptrdiff_t(from), entries.end());
    endInsertRows();
}

CVexloView::CVexloView(CVexloDoc* doc, QWidget* parent)
    : QTableView(parent), m_doc(doc), m_model(new TocModel(this)) {
    setModel(m_model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    setWordWrap(false);
    verticalHeader()->hide();
    horizontalHeader()->setHighlightSections(false);
    for (int c = 0; c < 6; ++c) setColumnWidth(c, kWidths[c]);
    // Each document signal becomes a hint. Because the view is the connection's context, OnUpdate
    // runs on the view's thread.
    connect(doc, &CVexloDoc::cleared, this, [this] { OnUpdate(kHintClear); });
    connect(doc, &CVexloDoc::rowsAppended, this, [this] { OnUpdate(kHintAppend); });
}

void CVexloView::OnUpdate(int hint) {
    if (hint == kHintClear) {
        m_model->Clear();
    } else if (hint == kHintAppend) {
        // The model copies the archive's entry pointers but never owns them. Clear drops them all.
        m_model->Append(m_doc->m_archive.Entries());
    }
}

std::vector<int> CVexloView::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
    // selectedRows follows the order of selection. Sorting lets DoExtract match rows with one
    // forward index.
    std::sort(rows.begin(), rows.end());
    return rows;
}

int CVexloView::RunBatch(const CVexloCommandLineInfo& info) {
    // Outside batch mode the run does nothing and reports success.
    if (!info.IsBatchMode()) return 0;
    if (info.targetResult != 0) {
        // A target folder that cannot be used fails the run; it never falls back to the
        // current folder.
        uiPrompts().Message(EnsureDirectoryMessage(info.targetResult, info.refusedTarget),
                            BoxIcon::Warning);
        return 1;
    }
    const int status = DoExtract(true);
    // An extraction that succeeds still returns 1 when the document's table-of-contents result is
    // nonzero.
    return status == 0 && m_doc->TocResult() != 0 ? 1 : status;
}

int CVexloView::DoExtract(bool batch) {
    CProgressDialog dialog;
    dialog.SetCenterOnDesktop(true);
    COperationJob& job = dialog.m_job;
    if (batch) {
        setupBatchExtract(job, m_doc->m_archive, theApp.m_cmdInfo);
    } else {
        job.worker = ExtractThread;
        job.flags = 0;
        job.archive = &m_doc->m_archive;
        job.recordProgress = theApp.m_cmdInfo.recordProgress;
        CExtractDialog choose(this);
        choose.m_strExtractAs = kFileTypeZorIsam;
        choose.m_strTarget = QString::fromLocal8Bit(theApp.m_settings.m_strDefaultExtractPath.c_str());
        // The dialog preselects "selected files" (1) when any row is selected, and otherwise "all
        // files" (0).
        choose.m_nFiles = SelectedRows().empty() ? 0 : 1;
        choose.InitDialog();
        if (choose.exec() != QDialog::Accepted) return 2;
        std::string target = choose.m_strTarget.toLocal8Bit().toStdString();
        // The chosen folder is saved as the default before anything is extracted, so it stays
        // saved even if the progress run is cancelled.
        theApp.m_settings.m_strDefaultExtractPath = target;
        theApp.m_settings.Save(&theApp);
        // A trailing slash lets file names be appended. An empty target stays empty.
        if (!target.empty() && target.back() != '/') target += '/';
        job.targetFolder = target;
        job.fileTypeName = choose.m_strExtractAs.toLatin1().toStdString();
        // Choosing 1 for records selects kToolDeleteMode. Any other choice leaves the flags at 0.
        job.flags = choose.m_nRecords == 1 ? kToolDeleteMode : 0;
        const bool all = choose.m_nFiles == 0;
        const std::vector<int> selected = SelectedRows();
        std::size_t next = 0;
        // Walks rows and the sorted selection together. For example, selected {1,3} over rows 0 to
        // 4 picks rows 1 and 3. With "all", every row is taken.
        for (int row = 0; row < m_model->rowCount(); ++row) {
            const bool chosen = next < selected.size() && selected[next] == row;
            if (chosen) ++next;
            if (all || chosen) job.tocEntries.push_back(m_model->Entry(row));
        }
    }
    if (job.tocEntries.empty()) {
        // Nothing to do is no failure, but the shell is told.
        if (batch && !theApp.m_cmdInfo.pattern.empty()) {
            std::fprintf(stderr, "vexlo: No section matches '%s'.\n", theApp.m_cmdInfo.pattern.c_str());
        }
        return 0;
    }
    // A run that is not accepted counts as cancelled (2). Otherwise, a nonzero Finished result
    // counts as failed (1).
    if (dialog.Run() != QDialog::Accepted) return 2;
    return dialog.Finished() == 0 ? 0 : 1;
}
