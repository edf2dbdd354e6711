// A stand-in for the Btrieve requester library "libwbtrv32.so". The Btrieve driver only
// checks that the requester can be found on the library search path; the stand-in bridge
// (qelmar_standin.cpp) needs nothing from it.
extern "C" __attribute__((visibility("default"))) int zorvikBtrieveRequesterStandIn() {
    return 1;
}
