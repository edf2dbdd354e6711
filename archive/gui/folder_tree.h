// The folder tree of the Extract (and Manage) dialog: one root, "/", whose folders are
// read when the user expands them, every time anew. Each item stands for one CDirFind;
// an item shows an expand button only when its folder has subfolders. SelectPath opens
// the tree down to the deepest existing folder of a path and selects it, without
// reporting the folders it expanded on the way.
#pragma once

#include <QTreeWidget>
#include <map>

#include "archive/dir_find.h"

class QFileIconProvider;

class CFolderTreeCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CFolderTreeCtrl(QWidget* parent = nullptr);

    // The root item; icons from the provider, or none when it is null.
    void Init(QFileIconProvider* icons);
    void ExpandFolder(CDirFind& finder, QTreeWidgetItem* item);
    void DeleteChildItems(QTreeWidgetItem* item);
    bool SelectPath(const std::string& path);
    // The folder path of an item, ending with '/'.
    std::string ItemPath(QTreeWidgetItem* item) const;

signals:
    // After an item was expanded by the user and its children read again.
    void folderExpanded(const QString& path);

private:
    QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, const CDirFind& finder);
    QTreeWidgetItem* FindPathItem(const std::vector<std::string>& parts, std::size_t next,
                                  QTreeWidgetItem* item);
    void OnItemExpanding(QTreeWidgetItem* item);

    std::map<QTreeWidgetItem*, CDirFind> m_folders;
    QFileIconProvider* m_icons = nullptr;
};
