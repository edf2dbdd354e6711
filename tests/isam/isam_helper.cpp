// Helper program of the multi-process tests: starts the engine's base in the
// namespace it inherits and runs one command per input line, answering each with one
// line.
//   start                 "<rc> <fresh>"
//   acquire <lock> <wait> result of shmLockAcquire (blocks while another holds it)
//   release <lock>        "ok"
//   state <lock>          "<holder> <depth> <waiters> <attempts> <contended>"
//   tid                   the thread id
//   config                "<MAXFILES> <MAXUSERS> <SHMRETRY> <initialised>"
//   mark                  marks the engine initialised; "ok"
//   startup-lock          takes the start-up lock and keeps it; "ok"
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "engine_fixture.h"
#include "isam/engine_config.h"
#include "platform/process.h"
#include "platform/shm.h"

using namespace zorvik::isam;

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        int i = 0, w = 0;
        if (cmd == "start") {
            bool fresh = false;
            int rc = enginetest::startEngine(&fresh);
            out << rc << ' ' << (fresh ? 1 : 0);
        } else if (cmd == "acquire" && in >> i >> w) {
            out << shmLockAcquire(&enginetest::sharedLocks()[i], w);
        } else if (cmd == "release" && in >> i) {
            shmLockRelease(&enginetest::sharedLocks()[i]);
            out << "ok";
        } else if (cmd == "state" && in >> i) {
            const ShmLock& l = enginetest::sharedLocks()[i];
            out << l.holder << ' ' << l.depth << ' ' << l.waiters << ' ' << l.attempts << ' '
                << l.contended;
        } else if (cmd == "tid") {
            out << platform::currentThreadId();
        } else if (cmd == "config") {
            const EngineConfig* c = getEngineConfig();
            out << c->maxFiles << ' ' << c->maxUsers << ' ' << c->shmRetry << ' '
                << c->initialised;
        } else if (cmd == "mark") {
            markEngineInitialised();
            out << "ok";
        } else if (cmd == "startup-lock") {
            out << (platform::acquireStartupLock() == 0 ? "ok" : "fail");
        } else {
            out << "unknown";
        }
        std::cout << out.str() << std::endl;
    }
    return 0;
}
