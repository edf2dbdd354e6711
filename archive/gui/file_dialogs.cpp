// The New Archive and Open Archive dialogs.
#include "archive/gui/file_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QFileInfo>
#include <QGridLayout>

#include "archive/gui/qt_prompts.h"
#include "archive/command_line.h"
#include "archive/document_rules.h"
#include "srcfs/fsi.h"

QStringList archiveNameFilters() {
    return {"Zorvik Archives (*.out *.seq)", "All Files (*)"};
}

CFileNewDialog::CFileNewDialog(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
    // No overwrite question comes from the dialog itself; accept hands the path and the UI prompts
    // to createNewArchiveFile, which decides what happens to an existing name.
    setOption(QFileDialog::DontConfirmOverwrite);
    setFileMode(QFileDialog::AnyFile);
    // With AnyFile, a name that does not exist yet is still accepted, which a new archive needs.
    setAcceptMode(QFileDialog::AcceptOpen);
    setNameFilters(archiveNameFilters());
    setDefaultSuffix("out");
    setWindowTitle("New Archive");
    setLabelText(QFileDialog::LookIn, "Create in:");
    setLabelText(QFileDialog::Accept, "OK");
    m_oldFormat = new QCheckBox("Old Format", this);
    // The check box goes under the non-native dialog's grid only when its layout is a QGridLayout;
    // otherwise it is created but never placed, stays unchecked, and the new format is chosen.
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        grid->addWidget(m_oldFormat, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void CFileNewDialog::accept() {
    const QStringList files = selectedFiles();
    if (files.isEmpty()) return;
    // Read before the file is created, so the flag reflects the box even when creation fails and
    // the dialog stays open.
    m_bNewFormat = !m_oldFormat->isChecked();
    QString path = files.first();
    // ".out" is added only to a name with no suffix that does not end in a dot: "data" becomes
    // "data.out", while "data.seq" and "data." stay as typed.
    if (QFileInfo(path).suffix().isEmpty() && !path.endsWith('.')) path += ".out";
    m_path = path.toLocal8Bit().toStdString();
    // On a failed creation the dialog stays open for another name.
    if (!createNewArchiveFile(m_path, uiPrompts())) return;
    QFileDialog::accept();
}

CFileOpenDialog::CFileOpenDialog(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFile);
    setNameFilters(archiveNameFilters());
    setWindowTitle("Open Archive");
}

void CFileOpenDialog::accept() {
    const QStringList files = selectedFiles();
    if (files.isEmpty()) return;
    m_path = files.first().toLocal8Bit().toStdString();
    if (QFileInfo(files.first()).isDir()) {
        QFileDialog::accept();  // moves into the folder
        return;
    }
    // An empty result means the file is accepted; any other text is shown and the dialog stays
    // open, with m_path already holding the refused path.
    const std::string refused = checkArchiveFile(m_path);
    if (!refused.empty()) {
        uiPrompts().Message(refused, BoxIcon::None);
        return;
    }
    QFileDialog::accept();
}

CFileAddDialog::CFileAddDialog(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFiles);
    setNameFilters({"ZorIsam Files (*.zor)"});
    setDefaultSuffix("zor");
    setWindowTitle("Add Zorvik Files to Archive");
    setLabelText(QFileDialog::LookIn, "Add From:");
    setLabelText(QFileDialog::Accept, "Add");
    m_begin = new QLineEdit(this);
    // Keys are limited to 98 characters here and the file type to 18 below.
    m_begin->setMaxLength(98);
    m_end = new QLineEdit(this);
    m_end->setMaxLength(98);
    m_type = new QComboBox(this);
    m_type->setEditable(true);
    m_type->addItems({kFileTypeZorIsam, kFileTypeBtrieve});
    m_type->lineEdit()->setMaxLength(18);
    m_type->setCurrentIndex(0);
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        int row = grid->rowCount();
        grid->addWidget(new QLabel("Beginning Key:", this), row, 0);
        grid->addWidget(m_begin, row++, 1);
        grid->addWidget(new QLabel("Ending Key:", this), row, 0);
        grid->addWidget(m_end, row++, 1);
        grid->addWidget(new QLabel("File Type:", this), row, 0);
        grid->addWidget(m_type, row, 1);
    }
}

void CFileAddDialog::accept() {
    // toLatin1 turns characters outside Latin-1 into '?', so the key strings are one byte per
    // character.
    m_szBeginKey = m_begin->text().toLatin1().toStdString();
    m_szEndKey = m_end->text().toLatin1().toStdString();
    m_szFileType = m_type->currentText().toLatin1().toStdString();
    // A typed name with a server prefix names a file on a file server: it is taken as it
    // is, not searched for (or completed) in the folder the dialog shows.
    m_serverFile.clear();
    // The typed-name field is found by its object name among the non-native dialog's widgets; if
    // it is not found, the ordinary accept runs.
    if (auto* edit = findChild<QLineEdit*>("fileNameEdit")) {
        const std::string typed = edit->text().trimmed().toLocal8Bit().toStdString();
        if (fsServerPrefixLength(typed.c_str(), typed.size()) > 0) {
            m_serverFile = typed;
            // QDialog::accept closes with Accepted directly, bypassing QFileDialog::accept and its
            // lookup of the name in the shown folder.
            QDialog::accept();
            return;
        }
    }
    QFileDialog::accept();
}

std::vector<std::string> CFileAddDialog::ChosenFiles() const {
    // A typed server file takes precedence over anything selected in the folder view.
    if (!m_serverFile.empty()) return {m_serverFile};
    std::vector<std::string> files;
    for (const QString& f : selectedFiles()) files.push_back(f.toLocal8Bit().toStdString());
    return files;
}
