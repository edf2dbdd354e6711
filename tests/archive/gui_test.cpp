// The Qt program on the offscreen platform: the progress dialog and its worker protocol,
// the document with its list and window titles, the enable rules of the commands, the
// recent-file list, the status bar and the About box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <sys/stat.h>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "archive/app.h"
#include "archive/dir_find.h"
#include "archive/gui/extract_dialog.h"
#include "archive/gui/file_dialogs.h"
#include "archive/gui/folder_tree.h"
#include "archive/gui/main_frame.h"
#include "archive/gui/progress_dialog.h"
#include "archive/gui/qt_prompts.h"
#include "archive/gui/vexlo_doc.h"
#include "archive/gui/vexlo_view.h"
#include "archive_bytes.h"
#include "failing_writes.h"
#include "isam/zi.h"
#include "job_recorder.h"
#include "offscreen_app.h"
#include "test_env.h"
#include "toolcore/messages.h"
#include "isam_files.h"

namespace {


// scriptedWorker forwards to g_script, so each test writes the worker's steps as a lambda that
// captures its own locals. g_script must be set before Run.
std::function<void(COperationJob&)> g_script;
// The worker's return value is always 0. The result the dialog reports comes from the value sent
// with kCodeFinished, as Finished() returning -1 shows.
int scriptedWorker(COperationJob& job) {
    g_script(job);
    return 0;
}

class VexloWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // app() is called first so that the offscreen QApplication exists before any widget is
        // built.
        app();
        folder = testenv::makeDir("gui");
        ASSERT_EQ(chdir(folder.c_str()), 0);
        // Boxes go to the recorder, so tests read their texts instead of waiting on a modal box.
        // TearDown unhooks it so no later code writes into a destroyed recorder.
        setUiPrompts(&boxes);
        // The recent list lives on the shared theApp. It is reset so that files opened by one test
        // never appear in another's expectations.
        theApp.m_recent = RecentFileList{};
    }
    void TearDown() override { setUiPrompts(nullptr); }

    QString cell(CVexloView* view, int row, int column) {
        return view->Model()->data(view->Model()->index(row, column), Qt::DisplayRole).toString();
    }

    PromptRecorder boxes;
    std::string folder;
};

TEST_F(VexloWindows, TheWorkerReportsInOrderAndAFailureShowsEveryTextOfItsOwn) {
    SeqArchive archive;
    ASSERT_TRUE(testenv::writeFile("name.out", kCurrent));
    ASSERT_EQ(openArchiveFile(archive, "name.out"), 1);
    // This message is pushed before the dialog starts. The box checked below must not contain it,
    // and by the end the queue is empty.
    pushMessage("left behind by an earlier operation");

    CProgressDialog dialog;
    dialog.m_strLine1 = "first";
    dialog.m_job.archive = &archive;
    dialog.m_job.worker = scriptedWorker;
    std::vector<int> bar;
    // The bar value is recorded each time the dialog handles a message. With maximum 5000, each
    // step advances it by 1000 here, which gives the 1000 and 2000 in the expected list.
    QObject::connect(&dialog, &CProgressDialog::progressMessage, [&](int) {
        bar.push_back(dialog.findChild<QProgressBar*>()->value());
    });
    QString line1, line2;
    int maximum = 0;
    g_script = [&](COperationJob& job) {
        job.SendText(kCodeLine1, "cust.zor");
        job.SendText(kCodeLine2, "A001");
        // Only the low 16 bits of 0x10000 + 5000 are used, so the maximum checked later is 5000.
        job.Send(kCodeRange, 0x10000 + 5000);  // only the low 16 bits count
        job.Send(kCodeStepSize, 1);             // 1000 without -r
        job.Send(kCodeStep);
        job.Send(kCodeStep);
        job.Send(6);                            // ignored
        // The labels and maximum are read inside the worker, after the sends above have been
        // handled, so they show the texts and range just sent.
        auto labels = dialog.findChildren<QLabel*>();
        line1 = labels[0]->text();
        line2 = labels[1]->text();
        maximum = dialog.findChild<QProgressBar*>()->maximum();
        // These two are pushed during the operation, so they are the texts that the failure box
        // joins, in order, with a newline.
        pushMessage("first failure text");
        pushMessage("second failure text");
        // Sending -1 with kCodeFinished marks a failure. That is what shows the box, and it
        // becomes Finished().
        job.Send(kCodeFinished, -1);
    };
    // Run returns Accepted even for a failed operation; the failure is seen only through
    // Finished().
    EXPECT_EQ(dialog.Run(), QDialog::Accepted);
    EXPECT_EQ(dialog.windowTitle(), "Extracting (name.out)");
    EXPECT_EQ(line1, "cust.zor");
    EXPECT_EQ(line2, "A001");
    EXPECT_EQ(maximum, 5000);
    EXPECT_EQ(bar, (std::vector<int>{0, 0, 0, 0, 1000, 2000, 2000}));
    // One box with the operation's texts in order; the text an earlier operation left
    // is not among them.
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"first failure text\nsecond failure text"});
    EXPECT_FALSE(popMessage().has_value());
    EXPECT_EQ(dialog.Finished(), -1);
}

TEST_F(VexloWindows, CancelOnlyRaisesTheBitAndTheDialogEndsWhenTheWorkerFinishes) {
    SeqArchive archive;
    CProgressDialog dialog;
    dialog.m_job.archive = &archive;
    dialog.m_job.worker = scriptedWorker;
    bool stillOpen = false;
    g_script = [&](COperationJob& job) {
        job.Send(kCodeRange, 0);
        // reject() runs on the dialog's thread while the worker waits for it to return. Afterwards
        // the worker finds its cancel flag raised while the dialog is still visible.
        QMetaObject::invokeMethod(&dialog, [&] { dialog.reject(); }, Qt::BlockingQueuedConnection);
        job.Send(kCodeStep);
        stillOpen = job.Cancelled() && dialog.isVisible();
        job.Send(kCodeFinished, 0);
    };
    // A cancelled run returns Rejected. Because it finished with 0, no box is shown.
    EXPECT_EQ(dialog.Run(), QDialog::Rejected);
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(VexloWindows, OpeningAnArchiveListsItAndNamesTheWindow) {
    CVexloDoc doc;
    CMainFrame frame(&doc);
    // With no file, the title uses Untitled, Add and Extract are off, and Manage stays on.
    doc.OnNewDocument();
    EXPECT_EQ(frame.windowTitle(), "Untitled - vexlo");
    EXPECT_FALSE(frame.m_actAdd->isEnabled());
    EXPECT_FALSE(frame.m_actExtract->isEnabled());
    EXPECT_FALSE(frame.m_actCancel->isEnabled());
    EXPECT_TRUE(frame.m_actManage->isEnabled());
    // Its key is shown, not bound.
    EXPECT_EQ(frame.m_actCancel->text(), "&Cancel\tCtrl+C");
    EXPECT_TRUE(frame.m_actCancel->shortcut().isEmpty());

    unsigned at = 0;
    // at is the offset at which the section will begin; it is 0 here because orders is the first
    // section.
    const std::string bytes = oneKeySection("orders", 300, 6, {"000001 first", "000002"}, at) +
                              oldSection("parts.zor", 80, 3, {"P01a"}) + hex("00 00");
    ASSERT_TRUE(testenv::writeFile("sample.seq", bytes));
    ASSERT_TRUE(doc.OnOpenDocument("sample.seq"));
    EXPECT_EQ(frame.windowTitle(), "sample.seq - vexlo");
    CVexloView* view = frame.View();
    ASSERT_EQ(view->Model()->rowCount(), 2);
    QStringList first, second;
    for (int c = 0; c < 6; ++c) {
        first << cell(view, 0, c);
        second << cell(view, 1, c);
    }
    // The columns, taken from oneKeySection("orders", 300, 6, ...), are: the name, 6 twice, the
    // record length 300, one key, and two records. parts.zor gives 3, 3, 80, 1, 1 in the same way.
    EXPECT_EQ(first.join(","), "orders,6,6,300,1,2");
    EXPECT_EQ(second.join(","), "parts.zor,3,3,80,1,1");
    EXPECT_EQ(view->Model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), "Keys");
    EXPECT_TRUE(frame.m_actAdd->isEnabled());
    EXPECT_TRUE(frame.m_actExtract->isEnabled());
    // The recent entry is the absolute path, even though the file was opened by a relative name.
    ASSERT_EQ(theApp.m_recent.Entries().size(), 1u);
    EXPECT_EQ(theApp.m_recent.Entries()[0], folder + "/sample.seq");

    // The archive open for writing is not opened again; the current one stays.
    EXPECT_FALSE(doc.OnOpenDocument("sample.seq"));
    EXPECT_EQ(view->Model()->rowCount(), 2);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

TEST_F(VexloWindows, ANonArchiveOpensWithoutAddSoItIsNeverWrittenOver) {
    CVexloDoc doc;
    CMainFrame frame(&doc);
    ASSERT_TRUE(testenv::writeFile("notes.txt", "plain text, not an archive\n"));
    // Opening a non-archive still returns true. One box names the file, and both Add and Extract
    // stay off.
    EXPECT_TRUE(doc.OnOpenDocument("notes.txt"));
    EXPECT_FALSE(frame.m_actAdd->isEnabled());
    EXPECT_FALSE(frame.m_actExtract->isEnabled());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find("notes.txt"), std::string::npos) << boxes.texts[0];

    ASSERT_TRUE(testenv::writeFile("new.out", ""));
    boxes.texts.clear();
    // An empty file counts as a new archive, so Add is on. Extract stays off because it has no
    // sections.
    EXPECT_TRUE(doc.OnOpenDocument("new.out"));
    EXPECT_TRUE(frame.m_actAdd->isEnabled()) << "an empty archive is one New Archive made";
    EXPECT_FALSE(frame.m_actExtract->isEnabled());
}

// An archive whose last section a killed Add left unfinished opens with its whole
// sections listed and a box that says what becomes of the rest; nothing is written until
// the user adds a file, which cuts the unfinished section off first (and says so). A
// second window, which may only read the archive while the first holds it, leaves it
// alone.
TEST_F(VexloWindows, AnArchiveEndingInAnUnfinishedSectionListsItsWholeSections) {
    using namespace zorvik::isam;
    unsigned at = 0;
    const std::string whole = oneKeySection("a", 20, 2, {"k1", "k2"}, at);
    // A section as a killed Add leaves it: its end offset and count not stored yet.
    std::string unfinished = kCurrent.substr(0, kCurrent.size() - 9);
    unfinished.replace(2 + 4 + 5, 8, zeros(8));
    ASSERT_TRUE(testenv::writeFile("killed.out", whole + unfinished));
    CVexloDoc writer;
    CMainFrame frame(&writer);
    // The open succeeds with only the whole section a listed, and Add is offered, since this
    // window holds the file for writing.
    ASSERT_TRUE(writer.OnOpenDocument("killed.out"));
    ASSERT_EQ(frame.View()->Model()->rowCount(), 1);
    EXPECT_EQ(cell(frame.View(), 0, 0), "a");
    EXPECT_EQ(boxes.texts, std::vector<std::string>{
                               "Error reading killed.out; It ends in section \"cust\" that is not "
                               "finished: the whole sections before it are listed, and the next "
                               "Add cuts it off."});
    EXPECT_TRUE(frame.m_actAdd->isEnabled());
    EXPECT_TRUE(frame.m_actExtract->isEnabled());
    // Opening wrote nothing: the file still has exactly the bytes it was given.
    EXPECT_EQ(testenv::readFile("killed.out"), whole + unfinished);

    // The first window holds it for writing: another window lists the whole sections
    // only, and offers no Add.
    boxes.texts.clear();
    {
        // A second document opens the file while the first still holds it. It gets the read-only
        // wording and no Add, but Extract stays on.
        CVexloDoc reader;
        CMainFrame second(&reader);
        ASSERT_TRUE(reader.OnOpenDocument("killed.out"));
        EXPECT_EQ(second.View()->Model()->rowCount(), 1);
        EXPECT_EQ(boxes.texts, std::vector<std::string>{
                                   "Error reading killed.out; It ends in section \"cust\" that is "
                                   "not finished (another program may still be writing it): only "
                                   "the whole sections before it are listed."});
        EXPECT_FALSE(second.m_actAdd->isEnabled());
        EXPECT_TRUE(second.m_actExtract->isEnabled());
    }
    // The bytes are unchanged even after the second window is gone.
    EXPECT_EQ(testenv::readFile("killed.out"), whole + unfinished);

    // The Add cuts the unfinished section off, says so, and adds.
    ASSERT_EQ(ziinit(), 0);
    makeIsamFile("d.zor", 6, sampleRecords(3, 6, 'd'));
    boxes.texts.clear();
    // The two empty strings give no key range, so all of d.zor is added. Before writing, the Add
    // cuts the unfinished cust section off and reports that in one box.
    EXPECT_EQ(writer.AddFiles({folder + "/d.zor"}, "", "", "ZOR-ISAM"), QDialog::Accepted);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{
                               "killed.out ended in section \"cust\" that was not finished, which "
                               "the Add cut off: the whole sections before it are kept."});
    ASSERT_EQ(frame.View()->Model()->rowCount(), 2);
    EXPECT_EQ(cell(frame.View(), 1, 0), "d");
    // The bytes of the whole section a are untouched, because the cut and the new section both
    // come after them.
    EXPECT_EQ(testenv::readFile("killed.out").substr(0, whole.size()), whole);
    writer.ResetArchive();
    // Walking the file from disk finds a followed by d, with nothing of cust left.
    const Walk walk = walkArchive("killed.out", false);
    EXPECT_EQ(walk.rc, 0);
    EXPECT_EQ(walk.names, (std::vector<std::string>{"a", "d"}));
    ziexit();
}

// Opening an archive that ends early, in any of the ways a killed writer or an unfinished
// copy leaves one, changes none of its bytes.
TEST_F(VexloWindows, OpeningAnArchiveThatEndsEarlyLeavesItAsItIs) {
    unsigned at = 0;
    // at is set to the size of the first section, so the second one is built for the offset it
    // will sit at.
    at = unsigned(oldSection("b.zor", 30, 3, {"b01", "b02"}).size());
    const std::string whole = oldSection("b.zor", 30, 3, {"b01", "b02"}) +
                              oneKeySection("a", 20, 2, {"k1", "k2"}, at);
    // Each variant cuts the archive short in a different place. keepsWhole tells whether both
    // whole sections still come before the break.
    for (const UnfinishedArchive& u : unfinishedArchives(whole)) {
        SCOPED_TRACE(u.what);
        ASSERT_TRUE(testenv::writeFile("early.out", u.bytes));
        boxes.texts.clear();
        {
            CVexloDoc doc;
            CMainFrame frame(&doc);
            EXPECT_TRUE(doc.OnOpenDocument("early.out"));
            EXPECT_EQ(frame.View()->Model()->rowCount(), u.keepsWhole ? 2 : 0);
            EXPECT_EQ(boxes.texts.size(), 1u);
            // Add is offered in every variant, because this is the only window holding the file.
            EXPECT_TRUE(frame.m_actAdd->isEnabled());
            EXPECT_EQ(testenv::readFile("early.out"), u.bytes);
        }
        // Destroying the document and frame at the end of the block must not write to the file
        // either.
        EXPECT_EQ(testenv::readFile("early.out"), u.bytes) << "closing the window wrote to it";
    }
}

TEST_F(VexloWindows, CancellingTheReadingLeavesNoArchive) {
    std::string bytes;
    std::vector<std::string> records(40, "K00 a record of the old layout");
    // Four hundred sections of forty records each give the reading many bar steps, and the first
    // of those triggers the cancel.
    for (int i = 0; i < 400; ++i) bytes += oldSection("s" + std::to_string(i), 40, 3, records);
    bytes += hex("00 00");
    ASSERT_TRUE(testenv::writeFile("big.out", bytes));

    CVexloDoc doc;
    CMainFrame frame(&doc);
    bool cancelled = false;
    // Cancel as the first bar step arrives: the worker waits until it is handled.
    auto watcher = [&](QObject* created) {
        // Show events arrive for every widget, so qobject_cast passes only the progress dialog
        // that OnOpenDocument creates.
        if (auto* dialog = qobject_cast<CProgressDialog*>(created)) {
            QObject::connect(dialog, &CProgressDialog::progressMessage, [dialog, &cancelled](int code) {
                // The flag makes sure reject() is called only once, on the first step.
                if (code == kCodeStep && !cancelled) {
                    cancelled = true;
                    dialog->reject();
                }
            });
        }
    };
    // The dialog is found when it is shown.
    struct Filter : QObject {
        std::function<void(QObject*)> f;
        // Returning false lets every event go on to its widget as usual.
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Show) f(o);
            return false;
        }
    } filter;
    filter.f = watcher;
    app().installEventFilter(&filter);
    // A cancelled read makes OnOpenDocument return false. The window is left as if no file had
    // been opened, with no box.
    EXPECT_FALSE(doc.OnOpenDocument("big.out"));
    app().removeEventFilter(&filter);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(frame.windowTitle(), "Untitled - vexlo");
    EXPECT_EQ(frame.View()->Model()->rowCount(), 0);
    EXPECT_FALSE(frame.m_actAdd->isEnabled());
    EXPECT_FALSE(frame.m_actExtract->isEnabled());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(VexloWindows, ARecentEntryThatFailsToOpenLeavesTheList) {
    CVexloDoc doc;
    CMainFrame frame(&doc);
    ASSERT_TRUE(testenv::writeFile("a.out", kCurrent));
    ASSERT_TRUE(doc.OnOpenDocument("a.out"));
    // This entry's file does not exist. Opening it through the recent list fails and removes it,
    // leaving only a.out.
    theApp.m_recent.Add("/nowhere/gone.out");
    frame.UpdateRecentFiles();
    frame.OpenRecent("/nowhere/gone.out");
    ASSERT_EQ(theApp.m_recent.Entries().size(), 1u);
    EXPECT_NE(theApp.m_recent.Entries()[0].find("a.out"), std::string::npos);
}

TEST_F(VexloWindows, NewAndOpenDialogsCheckTheirFileBeforeClosing) {
    CFileNewDialog made;
    made.setDirectory(QString::fromStdString(folder));
    made.selectFile("fresh");
    // The one checkbox is the Old Format tick; checking it leaves m_bNewFormat false.
    made.findChild<QCheckBox*>()->setChecked(true);
    // accept() runs the dialog's own check: "fresh" gets .out added and the empty file is created
    // before the dialog closes.
    made.accept();
    EXPECT_EQ(made.result(), QDialog::Accepted);
    EXPECT_EQ(made.ChosenPath(), folder + "/fresh.out");
    EXPECT_FALSE(made.m_bNewFormat) << "Old Format was ticked";
    EXPECT_EQ(testenv::readFile("fresh.out"), "");

    ASSERT_TRUE(testenv::writeFile("kept.out", kCurrent));
    CFileNewDialog again;
    again.setDirectory(QString::fromStdString(folder));
    again.selectFile("kept.out");
    // The recorder answers no to the overwrite question, so the dialog stays open and kept.out
    // keeps its bytes.
    again.accept();
    EXPECT_NE(again.result(), QDialog::Accepted) << "the overwrite was not confirmed";
    EXPECT_EQ(boxes.texts.back(), folder + "/kept.out already exists. Overwrite?");
    EXPECT_EQ(testenv::readFile("kept.out"), kCurrent);

    ASSERT_TRUE(testenv::writeFile("zero.out", ""));
    CFileOpenDialog open;
    open.setDirectory(QString::fromStdString(folder));
    open.selectFile("zero.out");
    // The Open dialog refuses a zero-length file, although the document itself opens one as a new
    // archive.
    open.accept();
    EXPECT_NE(open.result(), QDialog::Accepted);
    EXPECT_EQ(boxes.texts.back(), "File is not a Zorvik archive file!");
    // After a refusal, the same dialog can be accepted with a valid archive.
    open.selectFile("kept.out");
    open.accept();
    EXPECT_EQ(open.result(), QDialog::Accepted);
    EXPECT_EQ(open.ChosenPath(), folder + "/kept.out");
}

TEST_F(VexloWindows, AddDialogTakesAFileOnAServerAsTyped) {
    ASSERT_TRUE(testenv::writeFile("cust.zor", "x"));
    CFileAddDialog local;
    local.setDirectory(QString::fromStdString(folder));
    local.selectFile("cust.zor");
    local.accept();
    EXPECT_EQ(local.result(), QDialog::Accepted);
    EXPECT_EQ(local.ChosenFiles(), std::vector<std::string>{folder + "/cust.zor"});

    // A host:name form and a backslash server path typed into the name field are returned exactly
    // as typed. They are not joined to the current folder, and not refused for being absent here.
    for (const char* typed : {"127.0.0.1:cust.zor", "\\\\srv\\parts.zor"}) {
        CFileAddDialog remote;
        remote.setDirectory(QString::fromStdString(folder));
        auto* edit = remote.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(typed);
        remote.accept();
        EXPECT_EQ(remote.result(), QDialog::Accepted) << typed;
        EXPECT_EQ(remote.ChosenFiles(), std::vector<std::string>{typed});
    }
}

TEST_F(VexloWindows, StatusBarPanesAndTheirToggle) {
    CVexloDoc doc;
    CMainFrame frame(&doc);
    // The second argument picks one of the frame's three panes, and the text reaches it through
    // theApp.
    theApp.SetStatusText("Packing", 0);
    theApp.SetStatusText("3 of 7", 1);
    theApp.SetStatusText("120 records", 2);
    EXPECT_EQ(frame.PaneText(0) + "|" + frame.PaneText(1) + "|" + frame.PaneText(2),
              "Packing|3 of 7|120 records");
    theApp.ClearStatusText();
    EXPECT_EQ(frame.PaneText(0) + frame.PaneText(1) + frame.PaneText(2), "");
    EXPECT_TRUE(frame.m_actStatusBar->isChecked());
    // Triggering the checkable action flips both the bar's visibility and the check mark; a second
    // trigger restores both.
    frame.m_actStatusBar->trigger();
    EXPECT_TRUE(frame.statusBar()->isHidden());
    EXPECT_FALSE(frame.m_actStatusBar->isChecked());
    frame.m_actStatusBar->trigger();
    EXPECT_FALSE(frame.statusBar()->isHidden());
    EXPECT_TRUE(frame.m_actStatusBar->isChecked());
}

TEST_F(VexloWindows, AboutBoxShowsTheEngineVersionAndDate) {
    CAboutDialog about;
    EXPECT_EQ(about.windowTitle(), "About vexlo");
    EXPECT_EQ(about.findChild<QLabel*>("version")->text(),
              QString("ZOR-ISAM Version : ") + zorvik::isam::ziversion());
    EXPECT_EQ(about.findChild<QLabel*>("date")->text(), QString("Date:") + zorvik::isam::zidate());
}

TEST_F(VexloWindows, AddedFilesComeBackThroughTheDocumentInInsertAndDeleteMode) {
    using namespace zorvik::isam;
    ASSERT_EQ(ziinit(), 0);
    const Records cust = sampleRecords(150, 6, 'c'), parts = sampleRecords(30, 4, 'p');
    makeIsamFile("cust.zor", 6, cust);
    makeIsamFile("parts.zor", 4, parts);
    // readAll reads the records of an ISAM file, so they can be compared with what was written.
    auto readAll = readIsamFile;

    CVexloDoc doc;
    CMainFrame frame(&doc);
    // This follows the order that New Archive uses: make the empty file, reset the document, then
    // open it. The format is then set to the current layout before anything is added.
    ASSERT_EQ(createNewArchiveFile("new.out", boxes), 1);
    doc.ResetArchive();  // as New Archive does
    ASSERT_EQ(doc.OpenArchive("new.out"), 1);
    doc.m_archive.seq.format = kSeqFormatCurrent;
    ASSERT_TRUE(frame.m_actAdd->isEnabled());
    EXPECT_EQ(doc.AddFiles({folder + "/cust.zor", folder + "/parts.zor"}, "", "", "ZOR-ISAM"),
              QDialog::Accepted);
    // The keyed Add of cust makes a third row, whose record column reads 31.
    EXPECT_EQ(doc.AddFiles({folder + "/cust.zor"}, "000100", "000400", "ZOR-ISAM"), QDialog::Accepted);
    ASSERT_EQ(frame.View()->Model()->rowCount(), 3);
    EXPECT_EQ(cell(frame.View(), 2, 5), "31");
    EXPECT_TRUE(frame.m_actExtract->isEnabled());

    // DoExtract takes its settings from the command-line info on the shared theApp. The test
    // writes them there directly and puts back a fresh object at the end.
    CVexloCommandLineInfo& info = theApp.m_cmdInfo;
    info.fileType = 0;
    info.targetFolder = "fresh/";
    info.pattern = "";
    ASSERT_EQ(mkdir("fresh", 0777), 0);
    frame.View()->selectRow(0);
    // With an empty pattern, both cust.zor and parts.zor come out, although only row 0 is
    // selected.
    EXPECT_EQ(frame.View()->DoExtract(true), 0);
    EXPECT_EQ(readAll("fresh/cust.zor"), cust);
    EXPECT_EQ(readAll("fresh/parts.zor"), parts);

    // Delete mode over the rows that match, then the range section alone back in.
    info.deleteRecords = true;
    info.pattern = "c*.zor";
    // In delete mode with c*.zor, only rows named cust.zor match. That leaves fresh/cust.zor with
    // no records and parts.zor as it was.
    EXPECT_EQ(frame.View()->DoExtract(true), 0);
    EXPECT_EQ(readAll("fresh/cust.zor"), std::vector<std::string>{});
    EXPECT_EQ(readAll("fresh/parts.zor"), parts);
    info.deleteRecords = false;
    info.pattern = "";
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    theApp.m_cmdInfo = CVexloCommandLineInfo{};
    ziexit();
}

// Two Adds in one window: the first one's write fails, and so does the cut that would
// take its section back out. Its box shows every text of the failure, the archive's
// unfinished end among them; the second Add cuts that end off first and its section is
// the one the archive lists after the whole ones, in the window and when opened again.
TEST_F(VexloWindows, AnAddAfterAFailedTakeBackWritesWhereTheNextReaderFindsIt) {
    using namespace zorvik::isam;
    ASSERT_EQ(ziinit(), 0);
    makeIsamFile("a.zor", 6, sampleRecords(20, 6));
    makeIsamFile("b.zor", 6, sampleRecords(30, 6, 'b'));
    makeIsamFile("c.zor", 6, sampleRecords(10, 6, 'c'));
    {
        CVexloDoc doc;
        CMainFrame frame(&doc);
        ASSERT_EQ(createNewArchiveFile("two.out", boxes), 1);
        doc.ResetArchive();
        ASSERT_EQ(doc.OpenArchive("two.out"), 1);
        doc.m_archive.seq.format = kSeqFormatCurrent;
        EXPECT_EQ(doc.AddFiles({folder + "/a.zor"}, "", "", "ZOR-ISAM"), QDialog::Accepted);
        const std::string whole = testenv::readFile("two.out");

        // The archive's writes now go through the failing table. Write call 2 fails with ENOSPC,
        // and the first cut, the one that would remove the partial section, fails as well.
        setSeqFileIo(&kFailingWrites);
        FailingWrites::calls = 0;
        FailingWrites::failAt = 2;  // after the section's header and key went out
        FailingWrites::error = ENOSPC;
        FailingWrites::cuts = 0;
        FailingWrites::failCutAt = 1;
        doc.AddFiles({folder + "/b.zor"}, "", "", "ZOR-ISAM");
        // The normal I/O and the counters are put back at once, so the next Add writes normally.
        setSeqFileIo(nullptr);
        FailingWrites::failAt = 0;
        FailingWrites::failCutAt = 0;
        ASSERT_EQ(boxes.texts.size(), 1u);
        // The single box has three lines: the write error, the failed restore reported with EIO,
        // and the note that the archive now ends in an unfinished section.
        EXPECT_EQ(boxes.texts[0], "Error writing two.out; " + std::string(std::strerror(ENOSPC)) +
                                      ".\nError writing two.out; " + std::strerror(EIO) +
                                      "; the archive could not be restored.\ntwo.out now ends in a "
                                      "section that is not finished: the next Add cuts it off first.");
        EXPECT_GT(testenv::readFile("two.out").size(), whole.size()) << "the section stayed in part";
        EXPECT_EQ(frame.View()->Model()->rowCount(), 1);

        boxes.texts.clear();
        // The next Add first cuts off what is left of b and then adds c, so the list shows a and
        // c.
        EXPECT_EQ(doc.AddFiles({folder + "/c.zor"}, "", "", "ZOR-ISAM"), QDialog::Accepted);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], "two.out ended in section \"b\" that was not finished, which the "
                                  "Add cut off: the whole sections before it are kept.");
        ASSERT_EQ(frame.View()->Model()->rowCount(), 2);
        EXPECT_EQ(cell(frame.View(), 1, 0), "c");
    }
    boxes.texts.clear();
    CVexloDoc again;
    CMainFrame frame(&again);
    // Reopened after the first window is gone, the table of contents reads with result 0, lists a
    // then c, and shows no box.
    ASSERT_TRUE(again.OnOpenDocument("two.out"));
    EXPECT_EQ(again.TocResult(), 0);
    ASSERT_EQ(frame.View()->Model()->rowCount(), 2);
    EXPECT_EQ(cell(frame.View(), 0, 0), "a");
    EXPECT_EQ(cell(frame.View(), 1, 0), "c");
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    ziexit();
}

TEST_F(VexloWindows, TheFolderTreeOpensTheWayToAPathWithoutReportingIt) {
    for (const char* dir : {"a", "a/b", "a/b/c", "a/Data", "a/files"}) ASSERT_EQ(mkdir(dir, 0777), 0);
    ASSERT_TRUE(testenv::writeFile("a/files/only.zor", "x"));
    CDirFind named;
    // The root's name is "/" itself. Any other folder's path ends in a slash, and its name is its
    // last level.
    named.SetPath("/");
    EXPECT_EQ(named.Name(), "/");
    named.SetPath(folder + "/a/b");
    EXPECT_EQ(named.Path(), folder + "/a/b/");
    EXPECT_EQ(named.Name(), "b");

    CFolderTreeCtrl tree;
    tree.Init(nullptr);
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(tree.topLevelItem(0)->text(0), "/");
    QStringList expanded;
    int selected = 0;
    QObject::connect(&tree, &CFolderTreeCtrl::folderExpanded, [&](const QString& p) { expanded << p; });
    QObject::connect(&tree, &QTreeWidget::currentItemChanged, [&] { ++selected; });
    // Where the tail of the path does not exist, the deepest existing level is selected and true
    // is returned. folderExpanded is not raised, and the current item changes once.
    EXPECT_TRUE(tree.SelectPath(folder + "/a/b/missing/deeper"));
    EXPECT_EQ(tree.ItemPath(tree.currentItem()), folder + "/a/b/");
    EXPECT_EQ(expanded.count(), 0);
    EXPECT_EQ(selected, 1);

    // Levels are matched without regard to case, and the item's path uses the spelling found on
    // disk. A relative path is refused.
    EXPECT_TRUE(tree.SelectPath(folder + "/A/DATA"));
    EXPECT_EQ(tree.ItemPath(tree.currentItem()), folder + "/a/Data/");
    EXPECT_FALSE(tree.SelectPath("relative/path"));

    QTreeWidgetItem* a = tree.currentItem()->parent();
    QStringList names;
    for (int i = 0; i < a->childCount(); ++i) names << a->child(i)->text(0);
    // The names come in byte order, which is why "Data" with its capital D sorts before "b".
    EXPECT_EQ(names.join(","), "Data,b,files");
    // files holds only a file, so it shows no expand indicator, while b holds the folder c and
    // shows one.
    EXPECT_EQ(a->child(2)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    EXPECT_EQ(a->child(1)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    // Expanding by hand raises folderExpanded once with a's path. The folder is read again without
    // adding duplicate children.
    a->setExpanded(false);
    a->setExpanded(true);
    EXPECT_EQ(a->childCount(), 3) << "expanding again reads the folder anew, without duplicates";
    EXPECT_EQ(expanded.count(), 1);
    EXPECT_EQ(expanded.value(0).toStdString(), folder + "/a/");
}

TEST_F(VexloWindows, TheExtractDialogClosesOnlyForAFolderThatCanBeWritten) {
    ASSERT_TRUE(testenv::writeFile("file", "x"));
    CExtractDialog dialog;
    dialog.m_strTarget = QString::fromStdString(folder + "/file");
    // With m_nFiles set to 0, the second choice of the m_files group is disabled and the first is
    // checked.
    dialog.m_nFiles = 0;
    dialog.InitDialog();
    EXPECT_FALSE(dialog.m_files->button(1)->isEnabled());
    EXPECT_TRUE(dialog.m_files->button(0)->isChecked());
    EXPECT_EQ(dialog.m_target->text().toStdString(), folder + "/") << "the tree's choice names the folder";
    // Extract is on until the target is validated. Validation then reports the file that is in the
    // way, returns 0 and turns Extract off.
    dialog.m_target->setText(QString::fromStdString(folder + "/file"));
    EXPECT_TRUE(dialog.m_extract->isEnabled());
    EXPECT_EQ(dialog.ValidateTargetFolder(), 0);
    EXPECT_EQ(boxes.texts.back(), "File exists with name:'" + folder + "/file'.");
    EXPECT_FALSE(dialog.m_extract->isEnabled());

    // Here the recorder answers yes, so the missing levels are created. The first call still
    // returns 0 and shows the path with its slash added, and the second call over the folder that
    // now exists returns 1.
    boxes.yes = true;
    dialog.m_target->setText(QString::fromStdString(folder + "/new/level"));
    EXPECT_EQ(dialog.ValidateTargetFolder(), 0);
    EXPECT_EQ(dialog.m_target->text().toStdString(), folder + "/new/level/");
    EXPECT_TRUE(dialog.m_extract->isEnabled());
    EXPECT_EQ(dialog.ValidateTargetFolder(), 1);
}

}  // namespace
