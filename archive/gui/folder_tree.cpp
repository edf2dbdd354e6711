// The folder tree.
#include "archive/gui/folder_tree.h"

#include <QFileIconProvider>
#include <QHeaderView>
#include <QSignalBlocker>

#include <strings.h>

CFolderTreeCtrl::CFolderTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    // The slot runs only for expansions that emit itemExpanded; FindPathItem blocks signals while
    // it expands, so its expansions are not reported.
    connect(this, &QTreeWidget::itemExpanded, this, &CFolderTreeCtrl::OnItemExpanding);
}

QTreeWidgetItem* CFolderTreeCtrl::AddItem(QTreeWidgetItem* parent, const CDirFind& finder) {
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    item->setText(0, QString::fromLocal8Bit(finder.Name().c_str()));
    // The map holds its own CDirFind per item, keyed by the item pointer, so every deleted item
    // must also leave the map.
    CDirFind& node = m_folders[item] = finder;
    // The indicator lets the user expand a folder whose children have not been read yet; one
    // without subfolders cannot be expanded.
    item->setChildIndicatorPolicy(node.HasSubdirectories() ? QTreeWidgetItem::ShowIndicator
                                                           : QTreeWidgetItem::DontShowIndicator);
    if (m_icons != nullptr) {
        // Only the root item, which has no parent, gets the drive icon.
        item->setIcon(0, m_icons->icon(parent == nullptr ? QFileIconProvider::Drive
                                                         : QFileIconProvider::Folder));
    }
    return item;
}

void CFolderTreeCtrl::Init(QFileIconProvider* icons) {
    m_icons = icons;
    CDirFind root;
    root.SetPath("/");
    AddItem(nullptr, root);
    // No folder is current until one is chosen: without this the view makes the root
    // current as soon as it takes the focus, and "/" would become the chosen folder.
    setCurrentItem(nullptr);
}

void CFolderTreeCtrl::ExpandFolder(CDirFind& finder, QTreeWidgetItem* item) {
    // Earlier children are dropped so each expansion shows the folder's current subfolders.
    if (item->childCount() > 0) DeleteChildItems(item);
    // The search runs on a copy, leaving the finder stored in the map untouched.
    CDirFind parent = finder;
    CDirFind sub;
    for (bool found = parent.FindFirstSubdir(sub); found; found = parent.FindNextSubdir(sub)) {
        AddItem(item, sub);
    }
}

void CFolderTreeCtrl::DeleteChildItems(QTreeWidgetItem* item) {
    // Depth first: grandchildren go before their parent, and each map entry is erased before its
    // item is deleted so no dangling key remains.
    while (item->childCount() > 0) {
        QTreeWidgetItem* child = item->child(0);
        DeleteChildItems(child);
        m_folders.erase(child);
        delete child;
    }
}

std::string CFolderTreeCtrl::ItemPath(QTreeWidgetItem* item) const {
    auto it = m_folders.find(item);
    return it == m_folders.end() ? std::string() : it->second.Path();
}

void CFolderTreeCtrl::OnItemExpanding(QTreeWidgetItem* item) {
    auto it = m_folders.find(item);
    if (it == m_folders.end()) return;
    ExpandFolder(it->second, item);
    emit folderExpanded(QString::fromLocal8Bit(it->second.Path().c_str()));
}

QTreeWidgetItem* CFolderTreeCtrl::FindPathItem(const std::vector<std::string>& parts,
                                               std::size_t next, QTreeWidgetItem* item) {
    // All parts are matched: this item is the target.
    if (next >= parts.size()) return item;
    if (item != nullptr) {
        auto it = m_folders.find(item);
        if (it == m_folders.end()) return nullptr;
        // A folder without subfolders ends the walk; the remaining parts are ignored and this
        // folder is returned.
        if (!it->second.HasSubdirectories()) return item;
        ExpandFolder(it->second, item);
        const QSignalBlocker quiet(this);  // opening the way reports nothing
        item->setExpanded(true);
    }
    // At the top, with no item, the search runs over the top-level items, where the single root
    // "/" matches parts[0].
    const int count = item != nullptr ? item->childCount() : topLevelItemCount();
    QTreeWidgetItem* exact = nullptr;
    QTreeWidgetItem* folded = nullptr;
    // An exact name ends the search; a case-insensitive match is kept as a fallback. For "docs",
    // children "Docs" and "docs" yield "docs", while "DOCS" alone yields "DOCS".
    for (int i = 0; i < count && exact == nullptr; ++i) {
        QTreeWidgetItem* child = item != nullptr ? item->child(i) : topLevelItem(i);
        const std::string text = child->text(0).toLocal8Bit().toStdString();
        if (text == parts[next]) {
            exact = child;
        } else if (strcasecmp(text.c_str(), parts[next].c_str()) == 0) {
            folded = child;
        }
    }
    if (exact != nullptr) return FindPathItem(parts, next + 1, exact);
    if (folded != nullptr) return FindPathItem(parts, next + 1, folded);
    // No child matches, so the deepest folder found is returned; at the top that is null.
    return item;
}

bool CFolderTreeCtrl::SelectPath(const std::string& path) {
    // Only absolute paths are accepted.
    if (path.empty() || path[0] != '/') return false;
    std::vector<std::string> parts{"/"};
    // Empty pieces are skipped: "/usr//lib/" gives at 5 an empty piece and ends at 10, leaving
    // {"/", "usr", "lib"}; std::min turns npos into the path's end.
    for (std::size_t at = 1; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    QTreeWidgetItem* item = FindPathItem(parts, 0, nullptr);
    if (item == nullptr) return false;
    setCurrentItem(item);
    // Reports whether the view actually made the item current.
    return currentItem() == item;
}
