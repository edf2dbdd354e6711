// Helper program of the multi-process Btrieve tests: a second user of the Btrieve driver,
// with the settings it inherits. Runs one command per input line, answering each with one
// line:
//   setup                      the FS_SETUP code
//   create <path>              the FS_CREATE code (the plain layout of btrv_session.h)
//   attach <path>              "<code> <handle>" (shared reading and writing)
//   read <h> <mode> <key>      "<code> <record>" (mode in decimal, flags included)
//   write <h> <mode> <record>  the code
//   unlock <h> | detach <h>    the code
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "btrv_session.h"

int main() {
    std::unique_ptr<bsession::Session> session;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, text;
        unsigned handle = 0, mode = 0;
        in >> cmd;
        std::ostringstream out;
        if (cmd == "setup") {
            session = std::make_unique<bsession::Session>();
            out << session->setupCode();
        } else if (cmd == "create" && in >> text) {
            out << bsession::create(text);
        } else if (cmd == "attach" && in >> text) {
            uint16_t h = kFsNoHandle;
            const FsCode code = bsession::attach(text, bsession::kShared, &h);
            out << code << ' ' << h;
        } else if (cmd == "read" && in >> handle >> mode >> text) {
            std::string record;
            const FsCode code = bsession::read(static_cast<uint16_t>(handle),
                                               static_cast<uint16_t>(mode), text, &record);
            out << code << ' ' << record;
        } else if (cmd == "write" && in >> handle >> mode >> text) {
            out << bsession::write(static_cast<uint16_t>(handle), static_cast<uint16_t>(mode),
                                   text);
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
