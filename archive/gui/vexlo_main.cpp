// The start and end of the archive utility.
#include "archive/gui/vexlo_main.h"

#include <QApplication>
#include <QGuiApplication>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/app.h"
#include "archive/gui/main_frame.h"
#include "archive/gui/vexlo_doc.h"
#include "archive/gui/vexlo_view.h"

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// Whether the platform in use shows windows to anyone (the offscreen and minimal platforms
// do not, so nobody could ever close one).
bool windowsAreSeen() {
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

// A batch run keeps standard error for its own messages: Qt's notes (no runtime folder, no
// window sizes), whatever the platform and however it was chosen, are dropped unless the
// setting ZORVIK_QT_DEBUG asks for them.
bool qtNotesWanted() {
    const char* v = std::getenv("ZORVIK_QT_DEBUG");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Set once at start: Qt's notes are dropped for this run.
bool quietNotes = false;

void quietBatchOutput(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
}

// Until the application has its platform, a platform that cannot start (a display that
// does not answer) ends the run with the reason and status 1, not with an abort.
void startupOutput(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (quietNotes) {
        quietBatchOutput(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "vexlo: Cannot open a window: the display cannot be reached.\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
}

}  // namespace

int vexloMain(int argc, char** argv) {
    // The command line is read from a copy taken before Qt removes its own options.
    const std::vector<std::string> args(argv, argv + argc);
    std::vector<const char*> argp;
    for (const std::string& a : args) argp.push_back(a.c_str());
    theApp.m_cmdInfo.Parse(int(argp.size()), argp.data());
    const bool batch = theApp.m_cmdInfo.IsBatchMode();
    // A batch extraction that cannot run falls back to the window, which needs a screen:
    // with none (a cron job, ssh) the run ends with the reason instead.
    if (const std::string problem = theApp.m_cmdInfo.BatchProblem();
        !problem.empty() && !hasDisplay()) {
        std::fprintf(stderr, "vexlo: %s\n", problem.c_str());
        return 1;
    }
    // A batch extraction needs no screen: with none, it runs on the offscreen platform.
    if (batch && !hasDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // An X display that does not answer (a cron job or an ssh session that inherited a
    // stale DISPLAY) is as good as none for a batch run: Qt falls back to offscreen.
    if (batch && std::getenv("QT_QPA_PLATFORM") == nullptr &&
        std::getenv("WAYLAND_DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    }
    // -e was given: a batch run was asked for, also when it cannot run.
    const bool batchAsked = batch || !theApp.m_cmdInfo.BatchProblem().empty();
    quietNotes = batchAsked && !qtNotesWanted();
    if (quietNotes) qInstallMessageHandler(quietBatchOutput);

    // A window needs a screen: with none, the run ends with the reason.
    if (!batch && !hasDisplay()) {
        std::fprintf(stderr, "vexlo: Cannot open a window: no display (DISPLAY is not set).\n");
        return 1;
    }
    const QtMessageHandler running = qInstallMessageHandler(startupOutput);
    QApplication app(argc, argv);
    qInstallMessageHandler(running);
    app.setApplicationName("vexlo");
    app.setQuitOnLastWindowClosed(!batch);
    theApp.LoadProfile();

    int status = 0;
    {
        CVexloDoc doc;
        CMainFrame frame(&doc);
        bool opened = true;
        if (theApp.m_cmdInfo.m_nShellCommand == CVexloCommandLineInfo::FileOpen) {
            // A batch extraction only reads the archive: it is opened read-only and never
            // locked, so another program may add to it or replace it meanwhile.
            opened = doc.OnOpenDocument(theApp.m_cmdInfo.m_strFileName,
                                        batch ? ArchiveUse::Reading : ArchiveUse::Writing);
        } else {
            doc.OnNewDocument();
        }
        if (!opened) {
            status = 1;
        } else if (!batch) {
            const std::string problem = theApp.m_cmdInfo.BatchProblem();
            if (!problem.empty() && !windowsAreSeen()) {
                // A batch extraction was asked for and cannot run: a window nobody sees
                // would wait for ever.
                std::fprintf(stderr, "vexlo: %s\n", problem.c_str());
                status = 1;
            } else {
                frame.show();
                status = app.exec();
            }
        } else {
            status = frame.View()->RunBatch(theApp.m_cmdInfo);
        }
    }
    // Qt's painting hands work to its global thread pool: those threads end here, while the
    // application still stands, not part-way through the process's exit.
    QThreadPool::globalInstance()->waitForDone();
    theApp.SaveAtEnd();
    return batchAsked ? finishBatchOutput(status) : status;
}
