// The start and end of the archive utility: the profile, the command line, the main
// frame with its document and view, the archive named on the command line, the message
// loop or the batch extraction, and the settings written at the end.
#pragma once

// Runs the program; its exit status (a batch run: 0 extracted, 1 failed, 2 cancelled).
int vexloMain(int argc, char** argv);
