// fsi_loopback_server: the network driver's test file server as a program, for trying
// remote files from a shell.
//
//   fsi_loopback_server [-p PORT] [-d FOLDER] ADDRESS...
//
// Listens on every ADDRESS (loopback addresses only, 127.x.x.x) at one port (PORT, else a
// free one), prints "listening on ADDRESS:PORT" for each, and serves the files under FOLDER
// (default: the current folder) until it gets SIGINT or SIGTERM. The protocol has no
// authentication: whoever reaches the port may read and change those files.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loopback_server.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: fsi_loopback_server [-p PORT] [-d FOLDER] ADDRESS...\n"
                         "       ADDRESS: a loopback address, 127.x.x.x\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    loopback::Options options;
    options.addresses.clear();
    options.folder = ".";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-p" || arg == "-d") && i + 1 < argc) {
            if (arg == "-p")
                options.port = std::atoi(argv[++i]);
            else
                options.folder = argv[++i];
        } else if (!arg.empty() && arg[0] != '-') {
            options.addresses.push_back(arg);
        } else {
            return usage();
        }
    }
    if (options.addresses.empty() || options.port < 0 || options.port > 65535) return usage();

    // The signals are taken by sigwait below, so every thread must block them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    loopback::Server server;
    const int port = server.start(options);
    if (port < 0) {
        std::fprintf(stderr, "fsi_loopback_server: cannot listen there (loopback addresses "
                             "only, and the port must be free)\n");
        return 1;
    }
    for (const std::string& address : options.addresses)
        std::printf("listening on %s:%d\n", address.c_str(), port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
