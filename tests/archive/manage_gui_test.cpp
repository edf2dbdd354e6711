// The Manage and View-keys dialogs on the offscreen platform: the file list of the
// managed folder, column-click sorting, Ctrl+A, pack with its status texts (the window
// keeps repainting while it runs), Check through the launcher, and the View-keys rows
// and the clipboard text of each copy mode.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "archive/app.h"
#include "archive/gui/folder_tree.h"
#include "archive/gui/key_list_view.h"
#include "archive/gui/progress_dialog.h"
#include "archive/gui/manage_dialog.h"
#include "archive/gui/qt_prompts.h"
#include "archive/gui/sort_list_ctrl.h"
#include "archive/gui/status_pump.h"
#include "archive/gui/view_keys_dialog.h"
#include "archive/manage_core.h"
#include "isam/zi.h"
#include "job_recorder.h"
#include "offscreen_app.h"
#include "test_env.h"
#include "zi_test_util.h"

using namespace zorvik::isam;

namespace {

// Keeps the latest text of each of the three status panes (p is taken as 0 to 2). onText lets a
// test act on every text as soon as it is set, before a later text replaces it.
struct StatusRecorder : StatusSink {
    std::string pane[3];
    std::function<void(int, const std::string&)> onText;
    void SetPaneText(int p, const std::string& text) override {
        pane[p] = text;
        if (onText) onText(p, text);
    }
};

// Records the arguments and working folder of the last Start and reports success without running
// anything. The program path and the error pointer are ignored.
struct FakeLauncher : Launcher {
    std::vector<std::string> args;
    std::string folder;
    bool Start(const std::string&, const std::vector<std::string>& a, const std::string& f, int*) override {
        args = a;
        folder = f;
        return true;
    }
};

// Set by each test before it calls OnView. The hook installed in SetUp forwards the opened dialog
// here, so g_onView must hold a callable whenever a View dialog opens.
std::function<void(CViewKeysDialog&)> g_onView;
void viewHook(QDialog& dialog) { g_onView(static_cast<CViewKeysDialog&>(dialog)); }

class ManageWindows : public ::testing::Test {
protected:
    // The application comes first so widgets can be made. The new folder becomes both the working
    // folder and the managed folder, so relative names resolve there. The recorders are installed
    // before any dialog reports through them.
    void SetUp() override {
        app();
        dir = testenv::makeDir("managed") + "/";
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setUiPrompts(&boxes);
        theApp.m_pStatus = &status;
        theApp.m_strManagedFolder = dir;
        CManageDialog::setViewHook(viewHook);
        ASSERT_EQ(ziinit(), 0);
    }
    // Undoes SetUp and also drops the launcher, which the Check test points at a local object that
    // is gone once that test ends.
    void TearDown() override {
        ziexit();
        setUiPrompts(nullptr);
        theApp.m_pStatus = nullptr;
        CManageDialog::setViewHook(nullptr);
        CManageDialog::setLauncher(nullptr);
    }
    // Writes keys 0 to count-1, all with the length argument keyLength + 10. For keyLength 6 and
    // count 2 this gives the k6.zor rows, whose first record the clipboard check rebuilds with
    // record(0, 6, 16).
    void makeFile(const std::string& name, int keyLength, int count) {
        const int h = zicreat((dir + name).c_str(), 0644, keyLength, 100);
        ASSERT_GE(h, 0) << zierrno();
        for (int i = 0; i < count; ++i) {
            const std::string r = zitest::record(i, keyLength, keyLength + 10);
            ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
        }
        ASSERT_EQ(ziclose(h), 0);
    }
    // Reads the rows in the order the widget now shows them, so a check after a header click sees
    // the sorted order.
    static QStringList column(const QTreeWidget& list, int c) {
        QStringList out;
        for (int r = 0; r < list.topLevelItemCount(); ++r) out << list.topLevelItem(r)->text(c);
        return out;
    }
    // Does the same for the key list, through its RowCount and CellText rather than tree items.
    static QStringList column(const CKeyListView& list, int c) {
        QStringList out;
        for (int r = 0; r < list.RowCount(); ++r) out << list.CellText(r, c);
        return out;
    }
    // Opens the View dialog over every file of the Manage list, shown, and runs `check` in it.
    void viewAll(const std::function<void(CViewKeysDialog&)>& check) {
        CManageDialog dialog;
        dialog.m_list->selectAll();
        bool shown = false;
        // The hook shows the View dialog first, since header clicks and keyboard focus need a
        // visible widget, then runs the check while the dialog is open. shown catches an OnView
        // that returned without opening it.
        g_onView = [&](CViewKeysDialog& view) {
            shown = true;
            view.show();
            check(view);
        };
        dialog.OnView();
        EXPECT_TRUE(shown);
    }
    // Clicks 5 pixels inside the section's left edge at mid height, in the header viewport's
    // coordinates. The list must be shown for the header to have a geometry.
    static void clickHeader(QTreeView& list, int section) {
        QHeaderView* header = list.header();
        const QPoint at(header->sectionViewportPosition(section) + 5, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    std::string dir;
    PromptRecorder boxes;
    StatusRecorder status;
};

TEST_F(ManageWindows, TheListShowsTheIsamFilesOfTheManagedFolderByName) {
    // Makes b.zor at 10 KiB, a.zor.jbx at 9 KiB and A.ZOR at one byte. The expected list shows
    // a.zor.jbx twice and no A.ZOR, as the windowless list test does for a name holding two of the
    // data-file texts.
    ASSERT_TRUE(testenv::writeFile(dir + "b.zor", std::string(10 * 1024, 'x')));
    ASSERT_TRUE(testenv::writeFile(dir + "a.zor.jbx", std::string(9 * 1024, 'x')));
    ASSERT_TRUE(testenv::writeFile(dir + "A.ZOR", "x"));
    CManageDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Manage Files (ZOR-ISAM only)");
    EXPECT_EQ(column(*dialog.m_list, 0), (QStringList{"a.zor.jbx", "a.zor.jbx", "b.zor"}));
    EXPECT_EQ(column(*dialog.m_list, 1), (QStringList{"9 KB", "9 KB", "10 KB"}));
    EXPECT_FALSE(dialog.m_pack->isEnabled());
    dialog.m_list->topLevelItem(2)->setSelected(true);
    EXPECT_TRUE(dialog.m_pack->isEnabled() && dialog.m_check->isEnabled() && dialog.m_view->isEnabled());

    // Size sorts as a number, and a second click turns the order round.
    dialog.show();
    // A text sort would put "10 KB" before "9 KB", so these clicks show sorting by number.
    // m_nSortColumn then holds -2: the column index plus one, negative for descending. Clicking
    // column 2 of the key list later gives 3.
    clickHeader(*dialog.m_list, 1);
    EXPECT_EQ(column(*dialog.m_list, 1), (QStringList{"9 KB", "9 KB", "10 KB"}));
    clickHeader(*dialog.m_list, 1);
    EXPECT_EQ(column(*dialog.m_list, 1), (QStringList{"10 KB", "9 KB", "9 KB"}));
    EXPECT_EQ(dialog.m_list->m_nSortColumn, -2);
}

TEST_F(ManageWindows, AManagedFolderThatIsGoneSelectsItsDeepestExistingPart) {
    ASSERT_TRUE(testenv::writeFile(dir + "here.zor", "x"));
    // The last two parts of this folder do not exist. The dialog walks up to dir, writes it back
    // into the managed folder and lists the one file there.
    theApp.m_strManagedFolder = dir + "gone/deeper/";
    CManageDialog dialog;
    EXPECT_EQ(theApp.m_strManagedFolder, dir);
    EXPECT_EQ(column(*dialog.m_list, 0), QStringList{"here.zor"});
}

TEST_F(ManageWindows, AnEmptyManagedFolderStaysEmptyUntilOneIsChosen) {
    theApp.m_strManagedFolder.clear();
    {
        CManageDialog dialog;
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        dialog.m_tree->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        EXPECT_EQ(dialog.m_tree->currentItem(), nullptr);
        QTest::keyClick(&dialog, Qt::Key_Escape);
    }
    EXPECT_EQ(theApp.m_strManagedFolder, "");
}

TEST_F(ManageWindows, PackShowsItsProgressAndKeepsTheWindowRepainting) {
    makeFile("big.zor", 8, 500);
    makeFile("small.zor", 8, 3);
    CManageDialog dialog;
    dialog.m_list->selectAll();
    // An event posted when the first record is shown runs while the pack goes on (the
    // bar shows every text here, and the window gets its events after each).
    CStatusPump::setInterval(0);
    // The timer posted at the first record's text runs only if events are processed while the pack
    // goes on. It reads pane 2 when it runs, so a later text such as "This File 2 Total 2" would
    // mean the event waited.
    std::string seen;
    status.onText = [&](int pane, const std::string& text) {
        if (pane == 2 && text == "Record Count : This File 1 Total 1") {
            QTimer::singleShot(0, [&] { seen = status.pane[2]; });
        }
    };
    dialog.OnPack();
    // Restores the pump's interval for later tests.
    CStatusPump::setInterval(50);
    // It ran before the second record was copied.
    EXPECT_EQ(seen, "Record Count : This File 1 Total 1");
    EXPECT_TRUE(boxes.texts.empty());
    // Files are packed in list order, big.zor then small.zor. The final count line therefore holds
    // small.zor's 3 records and a total of 500 + 3 = 503.
    EXPECT_EQ(dialog.m_selected, (std::vector<std::string>{"big.zor", "small.zor"}));
    EXPECT_EQ(status.pane[0], "File Compression Completed");
    EXPECT_EQ(status.pane[1], "");
    EXPECT_EQ(status.pane[2], "Record Count : This File 3 Total 503");
    // The dialog shows the texts too: it covers the status bar.
    EXPECT_EQ(dialog.m_progress->text(), "File Compression Completed    Record Count : This File 3 Total 503");
    // Reading big.zor to ZI_EEOF and getting 500 records shows the pack kept every record of the
    // larger file.
    const int h = ziopen((dir + "big.zor").c_str(), 0);
    std::vector<std::string> records;
    EXPECT_EQ(zitest::scanForward(h, &records), ZI_EEOF);
    EXPECT_EQ(records.size(), 500u);
    ziclose(h);
}

TEST_F(ManageWindows, CheckStartsTheCheckerWithTheSelectedNamesInTheManagedFolder) {
    // "-x.zor" sorts before "a b.zor". Both reach the launcher unchanged, leading dash and blank
    // included, with the managed folder, trailing slash and all, as the working folder.
    ASSERT_TRUE(testenv::writeFile(dir + "-x.zor", ""));
    ASSERT_TRUE(testenv::writeFile(dir + "a b.zor", ""));
    ASSERT_TRUE(testenv::writeFile(dir + "c.zor", ""));
    FakeLauncher fake;
    CManageDialog::setLauncher(&fake);
    // quorbe is looked up in the program folder, so a file of that name in dir lets the fake
    // launcher be called. The folder is reset before the checks.
    setExeFolder(dir);
    ASSERT_TRUE(testenv::writeFile(dir + "quorbe", ""));
    CManageDialog dialog;
    dialog.m_list->topLevelItem(0)->setSelected(true);
    dialog.m_list->topLevelItem(1)->setSelected(true);
    dialog.OnCheck();
    setExeFolder("");
    EXPECT_EQ(fake.args, (std::vector<std::string>{"-x.zor", "a b.zor"}));
    EXPECT_EQ(fake.folder, dir);
}

TEST_F(ManageWindows, ViewListsTheRangeSortsByColumnAndCopiesEachMode) {
    makeFile("k4.zor", 4, 3);
    makeFile("k6.zor", 6, 2);
    CManageDialog dialog;
    dialog.m_list->selectAll();
    bool shown = false;
    g_onView = [&](CViewKeysDialog& view) {
        shown = true;
        EXPECT_EQ(view.windowTitle(), "View ZOR-ISAM (Mirtel)");
        EXPECT_EQ(view.m_names->text(), "File(s) Selected : k4.zor k6.zor ");
        // The list starts empty, and rows come only from OnRefresh. Empty start and end keys take
        // every key of both files.
        EXPECT_EQ(view.m_list->RowCount(), 0);
        view.m_startKey->setText("");
        view.m_endKey->setText("");
        view.OnRefresh();
        CKeyListView& list = *view.m_list;
        // Seq numbers run on across files: k4.zor gives 1 to 3 and k6.zor gives 4 and 5. Pane 2
        // ends with k6.zor's 2 records out of 5 in total.
        EXPECT_EQ(column(list, 0), (QStringList{"1", "2", "3", "4", "5"}));
        EXPECT_EQ(column(list, 4), (QStringList{"0000", "0001", "0002", "000000", "000001"}));
        EXPECT_EQ(status.pane[2], "Record Count : This File 2 Total 5");

        view.show();
        clickHeader(list, 0);
        EXPECT_EQ(column(list, 0), (QStringList{"1", "2", "3", "4", "5"}));
        clickHeader(list, 0);
        EXPECT_EQ(column(list, 0), (QStringList{"5", "4", "3", "2", "1"}));
        // Column 2 holds the key length, so ascending puts k4.zor's three rows first.
        clickHeader(list, 2);
        EXPECT_EQ(column(list, 2), (QStringList{"4", "4", "4", "6", "6"}));
        EXPECT_EQ(list.m_nSortColumn, 3);
        clickHeader(list, 0);  // back to Seq order for the copies

        QClipboard* clip = QGuiApplication::clipboard();
        // The sentinel shows that a selection-only copy with nothing selected replaces the
        // clipboard with empty text rather than leaving it as it was.
        clip->setText("sentinel");
        view.m_selectionOnly->setChecked(true);
        view.OnCopyToClipboard();
        EXPECT_EQ(clip->text(), "");

        list.setFocus();
        // Ctrl+A must select all 5 rows. The selection is then narrowed to row 3, the first row of
        // k6.zor (Seq 4).
        QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(list.selectionModel()->selectedRows().size(), 5);
        list.clearSelection();
        list.SetRowSelected(3, true);
        view.OnCopyToClipboard();
        EXPECT_EQ(clip->text(), "4\tk6.zor\t6\t250\t000000\t" + QString::fromStdString(zitest::record(0, 6, 16)) + "\n");
        // Key-only plus selection-only gives that row's key alone. Dropping selection-only gives
        // every key in Seq order, and dropping key-only as well gives the five full rows.
        view.m_keyOnly->setChecked(true);
        view.OnCopyToClipboard();
        EXPECT_EQ(clip->text(), "000000\n");
        view.m_selectionOnly->setChecked(false);
        view.OnCopyToClipboard();
        EXPECT_EQ(clip->text(), "0000\n0001\n0002\n000000\n000001\n");
        view.m_keyOnly->setChecked(false);
        view.OnCopyToClipboard();
        EXPECT_EQ(clip->text().count('\n'), 5);
        EXPECT_TRUE(clip->text().startsWith("1\tk4.zor\t4\t250\t0000\t0000"));
    };
    dialog.OnView();
    EXPECT_TRUE(shown);
    EXPECT_EQ(status.pane[2], "");  // emptied when the View dialog has closed
    EXPECT_TRUE(boxes.texts.empty());
}

// Keys of bytes below the blank (an integer key) show every byte as mirtel shows it, so
// no two keys show alike, sort by their column and copy as they are shown.
TEST_F(ManageWindows, ViewShowsBinaryKeysByteForByteAndCopiesWhatItShows) {
    const int h = zicreat((dir + "bin.zor").c_str(), 0644, 4, 100);
    ASSERT_GE(h, 0) << zierrno();
    // Two keys begin with zero bytes. They are listed before "AAAA" and shown with \x escapes in
    // both the key and record columns. Pane 0 names the last key processed.
    for (const std::string& r : {std::string("\0\0\0\x01one", 7), std::string("\0\0\x01\0two", 7),
                                 std::string("AAAAthree")}) {
        ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
    }
    ASSERT_EQ(ziclose(h), 0);
    viewAll([&](CViewKeysDialog& view) {
        view.OnRefresh();
        CKeyListView& list = *view.m_list;
        const QStringList keys{R"(\x00\x00\x00\x01)", R"(\x00\x00\x01\x00)", "AAAA"};
        EXPECT_EQ(column(list, 4), keys);
        EXPECT_EQ(column(list, 5), (QStringList{R"(\x00\x00\x00\x01one)", R"(\x00\x00\x01\x00two)", "AAAAthree"}));
        EXPECT_EQ(status.pane[0], "Processing File [bin.zor] Key [AAAA]");
        // The first click on the key column keeps the listing order and the second reverses it.
        // This leaves the rows in descending order for the copy below.
        clickHeader(list, 4);
        EXPECT_EQ(column(list, 4), keys);
        clickHeader(list, 4);
        EXPECT_EQ(column(list, 4), (QStringList{keys[2], keys[1], keys[0]}));

        QClipboard* clip = QGuiApplication::clipboard();
        view.OnCopyToClipboard();
        // The expected text is rebuilt from the cells in their current order, so the copy must
        // match what is shown, escapes included.
        QString lines;
        for (int r = 0; r < list.RowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < 6; ++c) cells << list.CellText(r, c);
            lines += cells.join('\t') + '\n';
        }
        EXPECT_EQ(clip->text(), lines);
        EXPECT_TRUE(clip->text().startsWith("3\tbin.zor\t4\t")) << clip->text().toStdString();
        view.m_keyOnly->setChecked(true);
        view.OnCopyToClipboard();
        EXPECT_EQ(clip->text(), keys[2] + "\n" + keys[1] + "\n" + keys[0] + "\n");
    });
    EXPECT_TRUE(boxes.texts.empty());
}

// A long listing runs in the worker: its first rows show while it runs, Cancel ends it
// with the rows listed so far, and the Seq column fits the numbers.
TEST_F(ManageWindows, ALongListingShowsItsFirstRowsAndCanBeCancelled) {
    makeFile("many.zor", 8, 200000);
    viewAll([&](CViewKeysDialog& view) {
        int whileRunning = 0;
        QString caption;
        // Acts only once, at the first progress report after at least one row is shown. It keeps
        // that row count and the progress window's title, then rejects the progress dialog as
        // Cancel would.
        QObject::connect(&view, &CViewKeysDialog::listingProgress, [&](CProgressDialog* progress) {
            if (whileRunning != 0 || view.m_list->RowCount() == 0) return;
            whileRunning = view.m_list->RowCount();
            caption = progress->windowTitle();
            progress->reject();
        });
        view.OnRefresh();
        // After the cancel the list keeps the rows made so far, fewer than 200000. The last Seq
        // equals the row count, and column 0 is wider than that number's text.
        const int rows = view.m_list->RowCount();
        EXPECT_GT(whileRunning, 0);
        EXPECT_GE(rows, whileRunning);
        EXPECT_LT(rows, 200000);
        EXPECT_EQ(caption, "View ZOR-ISAM (Mirtel)");
        ASSERT_GT(rows, 0);
        const QString last = view.m_list->CellText(rows - 1, 0);
        EXPECT_EQ(last, QString::number(rows));
        EXPECT_GT(view.m_list->columnWidth(0), view.m_list->fontMetrics().horizontalAdvance(last));
        // One file was listed, so its own count and the total are equal.
        EXPECT_EQ(status.pane[2], "Record Count : This File " + std::to_string(rows) + " Total " +
                                      std::to_string(rows));
    });
    EXPECT_TRUE(boxes.texts.empty());
}

}  // namespace
