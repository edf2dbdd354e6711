// The archive utility's application object: its settings, the parsed command line, the
// folder the Manage dialog lists, the recent-file list, and the status-bar texts. Plain
// C++: the Qt program creates the windows around it.
//
// Start-up reads, in this order: the recent-file list, the settings record, and
// ManagedFolder (default `Zorpath` of "zorvik.ini"). The end writes ManagedFolder and
// the recent-file list (ExitInstance), then the settings record.
#pragma once

#include <string>

#include "archive/command_line.h"
#include "archive/settings.h"

class StatusSink;

class CVexloApp {
public:
    std::string m_strManagedFolder;
    CVexloSettings m_settings;
    CVexloCommandLineInfo m_cmdInfo;
    RecentFileList m_recent;
    StatusSink* m_pStatus = nullptr;  // the main frame's status bar, once built

    // The application profile: vexloProfilePath(), taken at the first call.
    const std::string& ProfilePath() const;

    // Steps of start-up that read the profile: the recent list, the settings record and
    // ManagedFolder.
    void LoadProfile();
    // Writes ManagedFolder and the recent-file list.
    void ExitInstance();
    // The end of the program: ExitInstance, then the settings record.
    void SaveAtEnd();

    void SetStatusText(const std::string& text, int pane);
    void ClearStatusText();

private:
    mutable std::string m_profile;
};

extern CVexloApp theApp;

// The end of a batch run: standard output and standard error are flushed and checked. When
// anything could not be written, "vexlo: Error writing standard output; <reason>." (or the
// same of standard error, as far as it can still be written) goes to standard error and
// the status becomes 1; otherwise `status` is returned.
int finishBatchOutput(int status);
