// The Extract dialog: target folder (typed, or picked in the folder tree), the file type
// to extract as, all or the selected sections, and insert/update or delete mode. Extract
// closes it only for a folder that exists and can be written; a missing folder is
// created on request and shown, and the user confirms once more.
#pragma once

#include <QDialog>

class CFolderTreeCtrl;
class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;

class CExtractDialog : public QDialog {
    Q_OBJECT
public:
    explicit CExtractDialog(QWidget* parent = nullptr);

    QString m_strTarget;
    int m_nFiles = -1;    // 0 all files, 1 selected files
    int m_nRecords = 0;   // 0 insert/update, 1 delete
    QString m_strExtractAs;

    // Fills the controls from the members (call before exec).
    void InitDialog();
    // The Extract button: 1 when the dialog may close.
    int ValidateTargetFolder();

    QLineEdit* m_target;
    QComboBox* m_extractAs;
    QButtonGroup* m_files;
    QButtonGroup* m_records;
    CFolderTreeCtrl* m_tree;
    QPushButton* m_extract;

private:
    void OnExtract();
};
