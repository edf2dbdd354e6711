// The archive utility's application object.
#include "archive/app.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/prompts.h"
#include "platform/profile.h"

CVexloApp theApp;

const std::string& CVexloApp::ProfilePath() const {
    // m_profile is mutable so this const accessor can fill it on the first call; if
    // vexloProfilePath() gives an empty path, it is asked again on every call.
    if (m_profile.empty()) m_profile = vexloProfilePath();
    return m_profile;
}

void CVexloApp::LoadProfile() {
    m_recent.ReadList(ProfilePath());
    m_settings.Load(this);
    // readZorpath() is evaluated before value_or is called, so it runs even when the profile has a
    // ManagedFolder entry.
    m_strManagedFolder =
        platform::profileGet(ProfilePath(), "Settings", "ManagedFolder").value_or(readZorpath());
}

void CVexloApp::ExitInstance() {
    makeProfileFolder(ProfilePath());
    platform::profileWriteString(ProfilePath(), "Settings", "ManagedFolder",
                                 m_strManagedFolder.c_str());
    m_recent.WriteList(ProfilePath());
}

void CVexloApp::SaveAtEnd() {
    // Both steps write the profile, and ManagedFolder and the recent list go first.
    ExitInstance();
    m_settings.Save(this);
}

void CVexloApp::SetStatusText(const std::string& text, int pane) {
    // Only panes 0 to 2 exist; other panes, or calls made before the status bar is set, are
    // ignored.
    if (m_pStatus != nullptr && pane >= 0 && pane <= 2) m_pStatus->SetPaneText(pane, text);
}

void CVexloApp::ClearStatusText() {
    for (int pane = 0; pane < 3; ++pane) SetStatusText("", pane);
}

int finishBatchOutput(int status) {
    // errno is cleared so that outError reflects only this fflush. When the flush succeeds but
    // ferror reports an earlier failed write, outError stays 0 and EIO gives the reason.
    errno = 0;
    const bool outFlushed = std::fflush(stdout) == 0;
    const int outError = errno;
    if (!outFlushed || std::ferror(stdout)) {
        std::fprintf(stderr, "vexlo: Error writing standard output; %s.\n",
                     std::strerror(outError != 0 ? outError : EIO));
        status = 1;
    }
    errno = 0;
    // A failure on standard error changes the status but prints nothing, since standard error is
    // the failing stream.
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) status = 1;
    return status;
}
