// The archive document.
#include "archive/gui/vexlo_doc.h"

#include <QFileInfo>

#include "archive/app.h"
#include "archive/document_rules.h"
#include "archive/gui/file_dialogs.h"
#include "archive/gui/manage_dialog.h"
#include "archive/gui/progress_dialog.h"
#include "archive/gui/qt_prompts.h"
#include "archive/path_text.h"
#include "archive/toc_reader.h"
#include "archive/transfer.h"
#include "toolcore/messages.h"

CVexloDoc::CVexloDoc(QObject* parent) : QObject(parent) {}

// Drops any messages still queued and frees the archive's sequence.
CVexloDoc::~CVexloDoc() {
    discardMessages();
    m_archive.Clear();
    seqFree(m_archive.seq);
}

void CVexloDoc::SetTitle(const QString& title) {
    m_title = title;
    emit titleChanged(title);
}

bool CVexloDoc::OnNewDocument() {
    ResetArchive();
    return true;
}

// The flags are cleared and the title goes back to "Untitled", so the views show no archive.
void CVexloDoc::ResetArchive() {
    m_archive.Clear();
    m_archive.seq.flags = 0;
    m_strArchiveTitle.clear();
    emit cleared();
    SetTitle("Untitled");
    emit stateChanged();
}

int CVexloDoc::OpenArchive(const std::string& path, ArchiveUse use) {
    emit cleared();
    // The path is recorded even when the open fails.
    m_strArchivePath = path;
    m_archive.seq.flags = 0;
    if (!openArchiveFile(m_archive, path, use)) {
        std::string text = "Unable to open archive!";
        while (auto reason = popMessage()) text += "\n" + *reason;
        uiPrompts().Message(text, BoxIcon::None);
        SetTitle("Untitled");
        emit stateChanged();
        return 0;
    }
    m_strArchiveTitle = baseName(path);
    SetTitle(QString::fromLocal8Bit(m_strArchiveTitle.c_str()));
    // The recent list stores the absolute path in local 8-bit form, whatever form of the path was
    // given.
    theApp.m_recent.Add(QFileInfo(QString::fromLocal8Bit(path.c_str())).absoluteFilePath().toLocal8Bit().toStdString());
    emit recentChanged();
    emit stateChanged();
    return 1;
}

bool CVexloDoc::OnOpenDocument(const std::string& path, ArchiveUse use) {
    m_tocCancelled = false;
    // The open check: a regular file that can be read, and not the one this document
    // writes to.
    const std::string problem = archiveFileProblem(path);
    if (!problem.empty()) {
        uiPrompts().Message(formatText("Error opening %s; ", path) + problem + ".", BoxIcon::Warning);
        return false;
    }
    if (isOpenForWriting(m_archive, path)) {
        uiPrompts().Message(formatText("Error opening %s; ", path) + "The file is in use.",
                            BoxIcon::Warning);
        return false;
    }
    ResetArchive();
    // From here on a failure leaves a reset document with no archive.
    if (!OpenArchive(path, use)) return false;

    CProgressDialog dialog;
    dialog.SetCenterOnDesktop(true);
    dialog.m_strLine1 = "Reading Table of Contents";
    dialog.m_job.worker = ReadTocThread;
    dialog.m_job.archive = &m_archive;
    dialog.m_job.recordProgress = theApp.m_cmdInfo.recordProgress;
    // A cancelled reading resets the document and leaves m_tocResult at the value of the earlier
    // reading.
    if (dialog.Run() != QDialog::Accepted) {
        m_tocCancelled = true;
        ResetArchive();
        return false;
    }
    // The worker's finished code: 0 means there was nothing to report.
    m_tocResult = dialog.Finished();
    afterTocRead(m_archive, m_tocResult);
    emit rowsAppended();
    emit stateChanged();
    return true;
}

void CVexloDoc::OnFileNew(QWidget* parent) {
    CFileNewDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return;
    const std::string path = dialog.ChosenPath();
    ResetArchive();
    // The format is chosen only when the open succeeded.
    if (OpenArchive(path)) {
        m_archive.seq.format = dialog.m_bNewFormat ? kSeqFormatCurrent : kSeqFormatOld;
    }
    emit stateChanged();
}

void CVexloDoc::OnFileOpen(QWidget* parent) {
    CFileOpenDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return;
    OnOpenDocument(dialog.ChosenPath());
}

void CVexloDoc::OnManage(QWidget* parent) {
    CManageDialog dialog(parent);
    dialog.exec();
    theApp.ClearStatusText();
}

void CVexloDoc::OnAddFiles(QWidget* parent) {
    if (!CanAddFiles()) return;
    CFileAddDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return;
    const std::vector<std::string> files = dialog.ChosenFiles();
    // Too many files: nothing is added and no progress dialog is shown.
    if (!selectionFits(theApp.m_settings.m_nMaxAddFiles, files)) {
        uiPrompts().Message("Too many files selected; choose fewer files, or raise MaxAddFiles.",
                            BoxIcon::Warning);
        return;
    }
    AddFiles(files, dialog.m_szBeginKey, dialog.m_szEndKey, dialog.m_szFileType);
}

int CVexloDoc::AddFiles(const std::vector<std::string>& files, const std::string& beginKey,
                        const std::string& endKey, const std::string& fileType) {
    // An empty list shows no dialog and is reported as Rejected.
    if (files.empty()) return QDialog::Rejected;
    CProgressDialog dialog;
    dialog.SetCenterOnDesktop(true);
    COperationJob& job = dialog.m_job;
    job.files = files;
    job.beginKey = beginKey;
    job.endKey = endKey;
    job.fileTypeName = fileType;
    job.archive = &m_archive;
    // Assigned rather than combined, so the job starts with exactly the progress flag and no
    // cancel bit.
    job.flags = kToolProgress;
    job.progressInterval = 1;
    job.worker = AddThread;
    job.recordProgress = theApp.m_cmdInfo.recordProgress;
    const int result = dialog.Run();
    // The notice is shown after the dialog has closed, also when the add was cancelled.
    if (!job.notice.empty()) uiPrompts().Message(job.notice, BoxIcon::Information);
    emit rowsAppended();
    emit stateChanged();
    return result;
}
