// The start and end of the archive utility.
#include "archive/gui/vexlo_main.h"

#include <QApplication>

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

// Whether a window would reach a screen: a display, or a platform chosen that shows one
// (the offscreen and minimal platforms show nothing, so nobody could close the window).
bool hasDisplay() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && *platform) {
        const std::string name(platform, std::strcspn(platform, ":"));
        return name != "offscreen" && name != "minimal";
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// A batch run keeps standard error for its own messages: Qt's notes (no runtime folder, no
// window sizes), whatever the platform and however it was chosen, are dropped unless the
// setting ZORVIK_QT_DEBUG asks for them.
bool qtNotesWanted() {
    const char* v = std::getenv("ZORVIK_QT_DEBUG");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void quietBatchOutput(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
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
    if (batch && !qtNotesWanted()) qInstallMessageHandler(quietBatchOutput);

    QApplication app(argc, argv);
    app.setApplicationName("vexlo");
    app.setQuitOnLastWindowClosed(!batch);
    theApp.LoadProfile();

    int status = 0;
    {
        CVexloDoc doc;
        CMainFrame frame(&doc);
        bool opened = true;
        if (theApp.m_cmdInfo.m_nShellCommand == CVexloCommandLineInfo::FileOpen) {
            opened = doc.OnOpenDocument(theApp.m_cmdInfo.m_strFileName);
        } else {
            doc.OnNewDocument();
        }
        if (!opened) {
            status = 1;
        } else if (!batch) {
            frame.show();
            status = app.exec();
        } else {
            status = frame.View()->RunBatch(theApp.m_cmdInfo);
        }
    }
    theApp.SaveAtEnd();
    return batch ? finishBatchOutput(status) : status;
}
