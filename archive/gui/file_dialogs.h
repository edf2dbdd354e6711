// The file dialogs of the document: New Archive (with "Old Format") and Open Archive,
// each checking the chosen file before it closes.
#pragma once

#include <QFileDialog>
#include <string>
#include <vector>

class QCheckBox;

class CFileNewDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit CFileNewDialog(QWidget* parent = nullptr);
    std::string ChosenPath() const { return m_path; }
    bool m_bNewFormat = true;

public slots:
    void accept() override;

private:
    QCheckBox* m_oldFormat;
    std::string m_path;
};

class CFileOpenDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit CFileOpenDialog(QWidget* parent = nullptr);
    std::string ChosenPath() const { return m_path; }

public slots:
    void accept() override;

private:
    std::string m_path;
};

// The Add Files dialog: several data files, a key range and the file type. A file name
// typed with a server prefix ("host:name") is chosen as it is.
class CFileAddDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit CFileAddDialog(QWidget* parent = nullptr);
    // The chosen files: the typed server file, else the files selected in the folder.
    std::vector<std::string> ChosenFiles() const;
    std::string m_szBeginKey;
    std::string m_szEndKey;
    std::string m_szFileType;

public slots:
    void accept() override;

private:
    class QLineEdit* m_begin;
    class QLineEdit* m_end;
    class QComboBox* m_type;
    std::string m_serverFile;
};

// The filter of both dialogs.
QStringList archiveNameFilters();
