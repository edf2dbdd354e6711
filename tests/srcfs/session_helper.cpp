// Helper program of the multi-process driver tests: a second user of the ZOR-ISAM driver,
// or of the Btrieve driver when its argument is "Btrieve", with the settings it inherits.
// Runs one command per input line, answering each with one line:
//   setup                      the FS_SETUP code
//   attach <path> <bits>       "<code> <handle>"
//   read <h> <mode> <key>      "<code> <record>" (mode in decimal, flags included)
//   write <h> <mode> <record>  the code
//   unlock <h> | detach <h>    the code
//   delete <h> <mode> <key>    the code
//   create <path>              the code (the plain layout)
//   commit | roll              the code
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "btrv_session.h"
#include "zorisam_session.h"

int main(int argc, char** argv) {
    const bool btrieve = argc > 1 && std::string(argv[1]) == bsession::kDriver;
    std::unique_ptr<zsession::Session> session;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, text;
        unsigned handle = 0, mode = 0;
        in >> cmd;
        std::ostringstream out;
        if (cmd == "setup") {
            session = btrieve ? std::make_unique<zsession::Session>(bsession::kDriver, true)
                              : std::make_unique<zsession::Session>();
            out << session->setupCode();
        } else if (cmd == "attach" && in >> text >> mode) {
            uint16_t h = kFsNoHandle;
            const uint16_t bits = static_cast<uint16_t>(mode);
            const FsCode code = btrieve ? bsession::attach(text, bits, &h)
                                        : zsession::attach(text, bits, &h);
            out << code << ' ' << h;
        } else if (cmd == "read" && in >> handle >> mode >> text) {
            std::string record;
            FsCode code = zsession::read(static_cast<uint16_t>(handle),
                                         static_cast<uint16_t>(mode), text, &record);
            out << code << ' ' << record;
        } else if (cmd == "write" && in >> handle >> mode >> text) {
            out << zsession::write(static_cast<uint16_t>(handle), static_cast<uint16_t>(mode),
                                   text);
        } else if (cmd == "delete" && in >> handle >> mode >> text) {
            out << zsession::remove(static_cast<uint16_t>(handle), static_cast<uint16_t>(mode),
                                    text);
        } else if (cmd == "create" && in >> text) {
            out << (btrieve ? bsession::create(text) : zsession::create(text));
        } else if (cmd == "commit") {
            out << fsCommit();
        } else if (cmd == "roll") {
            out << fsRoll();
        } else if (cmd == "unlock" && in >> handle) {
            out << fs_serve(FS_UNLOCK, static_cast<uint16_t>(handle));
        } else if (cmd == "detach" && in >> handle) {
            out << fsDetach(static_cast<uint16_t>(handle));
        } else {
            out << "?";
        }
        std::cout << out.str() << std::endl;
    }
    return 0;
}
