/*
 * Runs dranit on the standard output and error streams and returns its exit status, 0 or 1.
 */
#include <cstdio>

#include "console/dranit.h"

int main(int argc, char** argv) { return dranitMain(argc, argv, stdout, stderr); }
