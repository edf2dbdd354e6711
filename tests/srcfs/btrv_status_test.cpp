// The Btrieve driver's mapping of record manager statuses, its debug output and its
// inquiries, over a bridge that answers with the statuses a test chooses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "btrv_session.h"
#include "platform/eventlog.h"
#include "platform/library.h"
#include "test_env.h"

using namespace bsession;

namespace {

using SetStatus = void (*)(uint16_t, int16_t);
using SetVersion = void (*)(const unsigned char*);

// Fixture that points the driver at a fault bridge library, so each test can choose the status the
// bridge returns per operation and count the debug lines the driver shows.
class BtrieveStatuses : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any Session is made, so the driver loads the bridge rather than another
        // library; the final 1 replaces any inherited value.
        setenv("BTRIEVE_DLLNAME", FAULT_BRIDGE_PATH, 1);
        void* bridge = platform::loadLibrary(FAULT_BRIDGE_PATH);
        set_ = reinterpret_cast<SetStatus>(platform::librarySymbol(bridge, "btrvFaultSet"));
        version_ = reinterpret_cast<SetVersion>(platform::librarySymbol(bridge, "btrvFaultVersion"));
        ASSERT_NE(set_, nullptr);
        ASSERT_NE(version_, nullptr);
        // Sets operations 0 through 99 to status 0, so every operation starts out answering
        // success whatever an earlier test left set.
        for (uint16_t op = 0; op < 100; ++op) set_(op, 0);
        // Each debug line the driver shows arrives here as "title: text"; tests count these in
        // alerts_ and read the last one.
        platform::setAlertHook([this](const std::string& title, const std::string& text) {
            alerts_.push_back(title + ": " + text);
        });
    }
    void TearDown() override {
        // Clears the hook before the fixture goes, because its lambda captures this and would
        // otherwise outlive the object.
        platform::setAlertHook({});
        unsetenv("BTRIEVE_DLLNAME");
        // Only the debug-level test sets BTRIEVEDEBUG; unsetting it keeps later tests at the
        // default level.
        unsetenv("BTRIEVEDEBUG");
    }
    SetStatus set_ = nullptr;
    SetVersion version_ = nullptr;
    std::vector<std::string> alerts_;
};

}  // namespace

TEST_F(BtrieveStatuses, StatusesMapToFileServiceCodesAndFatalOnesBreakTheDriver) {
    struct Case {
        int16_t status;
        FsCode code;
        bool shown;  // severity 1: a debug line at the default level
    } cases[] = {
        {4, FS_ENOTFOUND, false},   {5, FS_EDUPLICATE, false},  {9, FS_EENDOFFILE, false},
        {85, FS_ELOCKED, false},    {69, FS_EDELETE, false},    {78, FS_EDEADLOCK, false},
        {82, FS_ECURRENCY, false},  {12, FS_EFILEABSENT, false}, {97, FS_ERECSIZE, false},
        {59, FS_EFILEEXISTS, false}, {71, FS_EWRITE, false},    {17, FS_ECLOSE, false},
        {2003, FS_EALLOCATE, false}, {49, FS_EKEYDESCRIP, false}, {92, FS_ETRANSACT, false},
        {94, FS_EPERMISSION, false}, {30, FS_EBADFILE, true},   {10, FS_EBADKEY, true},
        {11, FS_EARGUMENT, true},   {38, FS_ELOGGING, true},    {18, FS_EFILESPACE, true},
        {1005, FS_ECONNECT, true},  {2006, FS_ECONNECT, true},  {1010, FS_EUNEXPECTED, true},
        {87, FS_EMAXATTACH, true},  {56, FS_EBADINDEX, true},   {77, FS_EUNEXPECTED, true},
        {95, FS_EBROKEN, true},     {1017, FS_EBROKEN, true},   {1013, FS_EBROKEN, true},
    };
    // A fresh Session per case, because after a fatal status the driver serves only FS_QUIT, and
    // every later case would see FS_EBROKEN.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Session session;
        ASSERT_EQ(session.setupCode(), 0);
        // Only B_OPEN fails, so named() meets the chosen status through its open call.
        set_(B_OPEN, c.status);
        alerts_.clear();
        EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, "f.btr"), c.code);
        // At the default level only the cases marked shown give a line. For example, status 30
        // gives one alert and status 4 gives none.
        EXPECT_EQ(alerts_.size(), c.shown ? 1u : 0u);
        // With B_OPEN back at 0, a second named() succeeds unless the driver is broken, so a
        // nonzero result can only come from the broken state.
        set_(B_OPEN, 0);
        // After a fatal status only FS_QUIT is served.
        EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, "f.btr"), c.code == FS_EBROKEN ? FS_EBROKEN : 0);
    }
    // alerts_ is cleared for each case, so the last entry comes from the final case, status 1013,
    // which is a shown one.
    ASSERT_FALSE(alerts_.empty());
    // The 71 characters cover the title, the status and the start of its text, leaving the rest of
    // the message free to vary.
    EXPECT_EQ(alerts_.back().substr(0, 71),
              "qelmar.dll debug message: Btrieve status 1013 (Task entry table is full");
}

TEST_F(BtrieveStatuses, CannotFindResourcesOnStopIsUnexpectedAndTheDebugLevelGatesLines) {
    {
        Session session;
        ASSERT_EQ(session.setupCode(), 0);
        // fsQuit sends B_STOP. Status 1017 is FS_EBROKEN at open, but here it must answer
        // FS_EUNEXPECTED.
        set_(B_STOP, 1017);
        EXPECT_EQ(fsQuit(), FS_EUNEXPECTED);
        set_(B_STOP, 0);
    }
    struct Case {
        const char* level;
        size_t lines;
    } cases[] = {{"0", 0}, {"x", 1}, {"5", 4}};  // at 5: both statuses and both open lines
    for (const Case& c : cases) {
        setenv("BTRIEVEDEBUG", c.level, 1);
        Session session;
        ASSERT_EQ(session.setupCode(), 0);
        alerts_.clear();
        set_(B_OPEN, 4);  // severity 5
        EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, "f.btr"), FS_ENOTFOUND);
        set_(B_OPEN, 30);  // severity 1
        EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, "f.btr"), FS_EBADFILE);
        set_(B_OPEN, 0);
        EXPECT_EQ(alerts_.size(), c.lines) << c.level;
    }
}

TEST_F(BtrieveStatuses, InquiriesAnswerFromTheRecordManagersVersion) {
    // The bridge returns these bytes as the version reply; the driver derives the inquiry answers
    // below from them.
    const unsigned char reply[15] = {6, 0, 15, 0, 'N', 6, 0, 15, 0, 'W', 0, 0, 0, 0, 0};
    version_(reply);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    FsRequest rq;
    rq.driver = kDriver;
    struct Case {
        uint16_t item;
        FsCode code;
        uint16_t answer;
    } cases[] = {{0, 0, 100}, {2, 0, 615}, {5, 0, 0}, {7, 0, 1}, {10, 0, 1}, {12, 0, 2},
                 {13, FS_EARGUMENT, 0xEEEE}};
    for (const Case& c : cases) {
        // 0xEEEE is a sentinel: a rejected item such as 13 must leave the answer untouched, while
        // every accepted item overwrites it.
        uint16_t answer = 0xEEEE;
        EXPECT_EQ(fsInquire(c.item, &rq, &answer), c.code) << c.item;
        EXPECT_EQ(answer, c.answer) << c.item;
    }
    // Once the version request fails, the version inquiry answers FS_ECONNECT and zeroes the
    // answer rather than leaving the sentinel.
    set_(B_VERSION, 20);
    uint16_t answer = 0xEEEE;
    EXPECT_EQ(fsInquire(FS_INQ_VERSION, &rq, &answer), FS_ECONNECT);
    EXPECT_EQ(answer, 0);
}
