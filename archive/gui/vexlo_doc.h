// The archive document: one open archive and its table of contents, reused for every
// New, Open and recent-file choice. It never holds unsaved changes: only Add Files
// writes to the archive, and New Archive creates it.
//
// Views hear of changes through signals: cleared (the list is emptied), rowsAppended
// (rows for entries that have none yet), titleChanged, and stateChanged (Add and Extract
// may have changed their enabled state).
#pragma once

#include <QObject>
#include <QString>

#include "archive/document_rules.h"
#include "archive/seq_archive.h"

class QWidget;

class CVexloDoc : public QObject {
    Q_OBJECT
public:
    explicit CVexloDoc(QObject* parent = nullptr);
    ~CVexloDoc() override;

    SeqArchive m_archive;
    std::string m_strArchivePath;
    std::string m_strArchiveTitle;

    // Start-up without an archive.
    bool OnNewDocument();
    // Opens an archive and reads its table of contents; false leaves no archive open
    // (or, when the file is the one open for writing, the current archive as it was).
    // Reading opens it read-only (a batch extraction, which never writes it).
    bool OnOpenDocument(const std::string& path, ArchiveUse use = ArchiveUse::Writing);
    int OpenArchive(const std::string& path, ArchiveUse use = ArchiveUse::Writing);
    void ResetArchive();

    // Menu commands (they show dialogs).
    void OnFileNew(QWidget* parent);
    void OnFileOpen(QWidget* parent);
    void OnManage(QWidget* parent);
    void OnAddFiles(QWidget* parent);
    // Adds the files as sections under the progress dialog (the Add command after its
    // dialog); the progress dialog's result.
    int AddFiles(const std::vector<std::string>& files, const std::string& beginKey,
                 const std::string& endKey, const std::string& fileType);
    // The finished code of the last table-of-contents reading.
    int TocResult() const { return m_tocResult; }

    bool CanAddFiles() const { return canAddFiles(m_archive); }
    bool CanExtractFiles() const { return canExtractFiles(m_archive); }
    // "Untitled" or the archive's file name.
    QString Title() const { return m_title; }
    // Whether the last table-of-contents reading was cancelled.
    bool TocCancelled() const { return m_tocCancelled; }

signals:
    void cleared();
    void rowsAppended();
    void titleChanged(const QString& title);
    void stateChanged();
    void recentChanged();

private:
    void SetTitle(const QString& title);

    QString m_title = "Untitled";
    bool m_tocCancelled = false;
    int m_tocResult = 0;
};
