// The View-keys dialog: for each file the Manage dialog selected, the records whose keys
// lie between a start and an end key, one row per record, and Copy to Clipboard. It
// lists nothing until Refresh; each Refresh lists every file again from the start key.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

class CSortListCtrl;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CViewKeysDialog : public QDialog {
    Q_OBJECT
public:
    // files: the names to list (in the managed folder); not owned.
    explicit CViewKeysDialog(const std::vector<std::string>* files, QWidget* parent = nullptr);

    const std::vector<std::string>* m_pFiles;
    CSortListCtrl* m_list;
    QLabel* m_names;
    QLineEdit* m_startKey;
    QLineEdit* m_endKey;
    QCheckBox* m_keyOnly;
    QCheckBox* m_selectionOnly;
    QPushButton* m_refresh;
    QPushButton* m_copy;

public slots:
    void OnRefresh();
    void OnCopyToClipboard();
};
