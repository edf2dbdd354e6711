// vexlo: the graphical archive utility.
#include "archive/gui/vexlo_main.h"

int main(int argc, char** argv) { return vexloMain(argc, argv); }
