/*
 * Runs mirtel on the standard output and error streams and returns its exit status, 0 or 1.
 */
#include <cstdio>

#include "console/mirtel.h"

int main(int argc, char** argv) { return mirtelMain(argc, argv, stdout, stderr); }
