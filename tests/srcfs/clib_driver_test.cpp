// Text, binary and null sequential files end to end: fs_serve and the C-Library driver on
// real files in the test's own folder.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_driver.h"
#include "srcfs/fsi.h"
#include "test_env.h"

namespace {

// The driver name every request carries; SetUp prepares and sets up this driver with an empty file
// name.
constexpr char kDriver[] = "C-Library";
constexpr uint16_t kRead = FS_RDACCESS | FS_RDSHARE;
constexpr uint16_t kAppend = FS_WRACCESS;
constexpr uint16_t kReadAppend = FS_RDACCESS | FS_WRACCESS;
// The attach table below shows how this raw value behaves: alone it empties an existing file or
// creates an absent one, and it gives no read access; combined with the read bits, the same 4
// yields a read-only attach.
constexpr uint16_t kTruncate = 4;
const std::string kEnd = "<end>";

class ClibFiles : public ::testing::Test {
protected:
    // Each test starts with an interface that is initialised, prepared and set up for the driver.
    // A test that calls fsQuit itself calls SetUp again afterwards, so that the fsQuit in TearDown
    // still finds something to quit.
    void SetUp() override {
        fsiInit();
        fake::Request n(kDriver, "");
        ASSERT_EQ(fsPrepare(0, &n.rq), 0);
        ASSERT_EQ(fsSetup(0, &n.rq), 0);
    }
    void TearDown() override { EXPECT_EQ(fsQuit(), 0); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Only the file type is filled in. The name length comes from the fake request, which holds
    // the full path under the test folder.
    FsCode create(const std::string& name, uint8_t type) {
        fake::Request n(kDriver, path(name));
        FsFileInfo fi{};
        fi.fileType = type;
        return fsCreate(n.nameLen(), &n.rq, nullptr, &fi, nullptr);
    }

    // maxRecLen and keyCount are seeded with nonzero values. On a successful attach the driver
    // must clear both and leave fileType exactly as the caller gave it.
    FsCode attach(const std::string& name, uint16_t bits, uint8_t type, uint16_t* h) {
        fake::Request n(kDriver, path(name));
        FsFileInfo fi{};
        fi.fileType = type;
        fi.maxRecLen = 99;
        fi.keyCount = 3;
        const FsCode code = fsAttach(bits, n.nameLen(), &n.rq, h, &fi, nullptr);
        if (code == 0) {
            EXPECT_EQ(fi.fileType, type);  // kept as the caller gave it
            EXPECT_EQ(fi.maxRecLen, 0);
            EXPECT_EQ(fi.keyCount, 0);
        }
        return code;
    }

    // A service that opens a file by name: what it is, and how to call it on a name.
    using Open = std::pair<std::string, std::function<FsCode(const std::string&)>>;
    std::vector<Open> opens();

    // An empty name is passed on unchanged rather than joined to the folder. Because of that,
    // named(…, "") sends a zero-length name, while attach("") names the test folder itself.
    FsCode named(uint16_t service, const std::string& name, uint16_t bits = 0) {
        fake::Request n(kDriver, name.empty() ? name : path(name));
        return fs_serve(service, bits, n.nameLen(), &n.rq);
    }

    // One read: the record, kEnd at the end of the file, or "<code>" for any other result.
    static std::string read(uint16_t h, uint16_t size, uint16_t mode = FS_NEXT) {
        // The buffer is one byte longer than size and prefilled with '#'. The check after a
        // successful read then shows whether the driver wrote past the record length it reported.
        std::vector<char> buffer(size + 1u, '#');
        FsRequest rq;
        rq.buffer = buffer.data();
        // Starting at 999 proves that a failing read sets the length to 0 itself, rather than
        // leaving it alone.
        uint16_t length = 999;
        const FsCode code = fsRead(h, mode, &rq, &size, &length);
        if (code == FS_EENDOFFILE) return kEnd;
        if (code != 0) {
            EXPECT_EQ(length, 0);
            return "<" + std::to_string(code) + ">";
        }
        EXPECT_EQ(buffer[length], '#') << "nothing beyond the record";
        return std::string(buffer.data(), length);
    }

    // Reads up to and including the end of the file (or the first failure).
    static std::vector<std::string> readAll(uint16_t h, uint16_t size) {
        std::vector<std::string> out;
        // The loop stops at the first entry that begins with '<', which is kEnd or an error code.
        // The cap of 100 reads keeps a file that never ends from looping the test forever.
        for (int i = 0; i < 100; ++i) {
            out.push_back(read(h, size));
            if (out.back()[0] == '<') break;
        }
        return out;
    }

    static FsCode write(uint16_t h, const std::string& record, uint16_t mode = FS_INSERT,
                        uint16_t* lengthOut = nullptr) {
        // fsWrite takes a mutable buffer, so the record is copied into a local string. The length
        // goes in as the record size and comes back as whatever the driver reports; a null file
        // reports 0.
        std::string copy = record;
        FsRequest rq;
        rq.buffer = copy.data();
        uint16_t length = static_cast<uint16_t>(copy.size());
        const FsCode code = fsWrite(h, mode, &rq, &length);
        if (lengthOut) *lengthOut = length;
        return code;
    }

    // Every file path the fixture builds is joined to this folder.
    std::string dir_ = testenv::makeDir("clib");
};

using Records = std::vector<std::string>;

// While it lives, the files of this program may grow to `bytes` bytes: a write beyond that
// puts in what fits and fails with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored before the limit is lowered, so going past the limit makes write fail
    // with EFBIG instead of ending the process. If getrlimit fails, ok_ stays false and the limit
    // is never touched. Only the soft limit changes.
    explicit FileSizeLimit(rlim_t bytes) : oldHandler_(signal(SIGXFSZ, SIG_IGN)) {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    // The saved limit is put back only if it was actually changed. The old signal handler is
    // restored in every case.
    ~FileSizeLimit() {
        if (ok_) setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    // Copying is forbidden because each copy's destructor would restore the limit and the handler
    // a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    sighandler_t oldHandler_;
    bool ok_ = false;
};

// While it holds an errno, every ftruncate of this program fails with it, as a failing disk
// fails it.
int failCutsWith = 0;

// The function (the system call) and the code of an error record.
std::string callOf(const std::string& record) {
    // An error record starts with fields of 12, 32 and 12 characters, 56 in all, then the
    // 32-character function name, then a 6-character code at offset 88. For example, a padded
    // "ftruncate" with code 5 comes out as "ftruncate 5".
    std::string call = record.substr(56, 32);
    // Trailing blanks are trimmed from the name. An all-blank field gives npos + 1 == 0, so the
    // whole field is erased.
    call.erase(call.find_last_not_of(' ') + 1);
    return call + " " + std::to_string(std::stoi(record.substr(88, 6)));
}

}  // namespace

// This definition is what the cut-failure test relies on to reach the driver's ftruncate calls in
// this process. While failCutsWith is nonzero, every call fails with that errno; otherwise the
// call goes on to the next ftruncate found after this one.
extern "C" int ftruncate(int fd, off_t length) {
    if (failCutsWith != 0) {
        errno = failCutsWith;
        return -1;
    }
    using Real = int (*)(int, off_t);
    // The real function is looked up only once, and the local static makes that first lookup
    // thread-safe.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ftruncate"));
    return real(fd, length);
}

// On disk, every record ends in CR LF, and a line feed inside a record also becomes CR LF. A
// record written as "two\nlines" therefore reads back as two records.
TEST_F(ClibFiles, TextRecordsGoToDiskAsCrLfLinesAndReadBackAsWritten) {
    ASSERT_EQ(create("t.txt", FS_TEXTSEQ), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach("t.txt", kAppend, FS_TEXTSEQ, &h), 0);
    const std::string longLine(300, 'x');
    for (const std::string& r : Records{"ab", "", "two\nlines", longLine, "tail"})
        ASSERT_EQ(write(h, r), 0) << r;
    ASSERT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("t.txt")),
              "ab\r\n\r\ntwo\r\nlines\r\n" + longLine + "\r\ntail\r\n");

    // A line that spans two chunks comes back whole; after the end the file starts again.
    ASSERT_EQ(attach("t.txt", kRead, FS_TEXTSEQ, &h), 0);
    // The 300-character line has to be joined across the driver's read chunks. The read after kEnd
    // starting again at "ab" shows that reaching the end rewinds the file.
    EXPECT_EQ(readAll(h, 400), (Records{"ab", "", "two", "lines", longLine, "tail", kEnd}));
    EXPECT_EQ(read(h, 400), "ab");
    EXPECT_EQ(fsDetach(h), 0);
}

// A lone CR is dropped wherever it stands; "a\rb\n\r" gives "ab" and then the end, because a
// trailing CR makes no record. Both LF and CR LF end a line, and a last line without a line feed
// is still a record. A line exactly as long as the buffer fits, and an empty file gives kEnd on
// every read.
TEST_F(ClibFiles, TextFilesAreReadLineByLine) {
    struct Case {
        std::string bytes;
        uint16_t size;
        Records records;
    } cases[] = {
        {"ab\r\ncd", 10, {"ab", "cd", kEnd, "ab"}},
        {"", 10, {kEnd, kEnd}},
        {"\n\r\n", 10, {"", "", kEnd}},
        {"a\rb\n\r", 10, {"ab", kEnd}},
        {"exactly10!\n", 10, {"exactly10!", kEnd}},
        {std::string(256, 'y') + "\nz", 300, {std::string(256, 'y'), "z", kEnd}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string name = "case" + std::to_string(n++) + ".txt";
        ASSERT_TRUE(testenv::writeFile(path(name), c.bytes));
        uint16_t h = 0;
        ASSERT_EQ(attach(name, kRead, FS_TEXTSEQ, &h), 0);
        Records got;
        for (size_t i = 0; i < c.records.size(); ++i) got.push_back(read(h, c.size));
        EXPECT_EQ(got, c.records);
        EXPECT_EQ(fsDetach(h), 0);
    }
}

// A line longer than the buffer gives FS_EBUFSIZE and is skipped as a whole, so the next read
// returns the next line. The 70000-byte line is longer than any uint16_t size, so it is refused
// even at 65535. The second pass, after the rewind, shows the same refusal found partway through a
// line and on a last line that has no line feed. Refused reads leave the file's bytes untouched.
TEST_F(ClibFiles, ALineLongerThanTheBufferIsRefusedAndTheNextReadGivesTheNextLine) {
    const std::string bytes = "short\r\n" + std::string(20, 'L') + "\r\n" +
                              std::string(300, 'M') + "\n" + std::string(70000, 'H') +
                              "\r\nlast";
    ASSERT_TRUE(testenv::writeFile(path("long.txt"), bytes));
    uint16_t h = 0;
    ASSERT_EQ(attach("long.txt", kRead, FS_TEXTSEQ, &h), 0);
    const std::string tooSmall = "<" + std::to_string(FS_EBUFSIZE) + ">";
    EXPECT_EQ(read(h, 10), "short");
    EXPECT_EQ(read(h, 10), tooSmall);
    EXPECT_EQ(read(h, 300), std::string(300, 'M'));
    EXPECT_EQ(read(h, 65535), tooSmall);  // longer than any buffer
    EXPECT_EQ(readAll(h, 300), (Records{"last", kEnd}));
    EXPECT_EQ(read(h, 20), "short");
    EXPECT_EQ(read(h, 20), std::string(20, 'L'));
    EXPECT_EQ(read(h, 299), tooSmall);  // found in the second chunk of the line
    EXPECT_EQ(read(h, 65535), tooSmall);
    EXPECT_EQ(read(h, 3), tooSmall);  // the last line, which has no line feed
    EXPECT_EQ(read(h, 3), kEnd);
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("long.txt")), bytes);
}

// Binary records carry no line handling: a read returns the next run of size bytes, or fewer at
// the end of the file. With size 5, the 14 bytes come back as 5, 5 and 4 bytes. Each readAll
// starts again from the top, because the previous one ended at kEnd.
TEST_F(ClibFiles, BinaryFilesHoldWholeRecordsOfTheBufferSize) {
    ASSERT_EQ(create("b.bin", FS_BINSEQ), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach("b.bin", kReadAppend, FS_BINSEQ, &h), 0);
    for (const std::string& r : Records{"ab\nc", "\r\r\r\r", "wxyz"}) ASSERT_EQ(write(h, r), 0);
    EXPECT_EQ(testenv::readFile(path("b.bin")), "ab\nc\r\r\r\rwxyz");  // bytes as they are
    EXPECT_EQ(readAll(h, 4), (Records{"ab\nc", "\r\r\r\r", "wxyz", kEnd}));

    // The file now ends inside a record: the short last record, then the end.
    ASSERT_EQ(write(h, "12"), 0);
    EXPECT_EQ(readAll(h, 4), (Records{"ab\nc", "\r\r\r\r", "wxyz", "12", kEnd}));
    EXPECT_EQ(readAll(h, 5), (Records{"ab\nc\r", "\r\r\rwx", "yz12", kEnd}));
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("b.bin")), "ab\nc\r\r\r\rwxyz12");
}

TEST_F(ClibFiles, AttachBitsChooseHowTheFileIsOpened) {
    const std::string unattached = "<" + std::to_string(FS_EUNATTACHED) + ">";
    struct Case {
        uint16_t bits;
        bool exists;
        FsCode attach;
        FsCode write;
        std::string readAfterWrite;  // what a read gives after writing "new"
        std::string onDisk;
    } cases[] = {
        {kRead, true, 0, FS_EUNATTACHED, "old", "old\r\n"},
        {kAppend, true, 0, 0, unattached, "old\r\nnew\r\n"},
        {kReadAppend, true, 0, 0, "old", "old\r\nnew\r\n"},  // reads start again at the top
        {kTruncate, true, 0, 0, unattached, "new\r\n"},
        {kTruncate, false, 0, 0, unattached, "new\r\n"},
        {0, true, 0, FS_EUNATTACHED, "old", "old\r\n"},
        {kReadAppend, false, FS_EFILEABSENT, 0, "", ""},
        {kRead | FS_WRSHARE | 4, true, 0, FS_EUNATTACHED, "old", "old\r\n"},  // low bits 5
    };
    // The row number goes into each file name, so every row works on a file of its own.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string name = "bits" + std::to_string(n++) + ".txt";
        if (c.exists) {
            ASSERT_TRUE(testenv::writeFile(path(name), "old\r\n"));
        }
        uint16_t h = 0;
        ASSERT_EQ(attach(name, c.bits, FS_TEXTSEQ, &h), c.attach);
        // A refused attach must not create the file.
        if (c.attach != 0) {
            EXPECT_NE(access(path(name).c_str(), F_OK), 0);
            continue;
        }
        EXPECT_EQ(write(h, "new"), c.write);
        // For append-only bits, the read fails with FS_EUNATTACHED. Where reading is allowed, it
        // returns "old" even after the write, which shows that writes append without moving the
        // read position.
        EXPECT_EQ(read(h, 10), c.readAfterWrite);
        EXPECT_EQ(fsDetach(h), 0);
        EXPECT_EQ(testenv::readFile(path(name)), c.onDisk);
    }
    // A file the attach created is the owner's only.
    struct stat st {};
    // Row 4 of the table, kTruncate on a file that did not exist, is the row whose attach created
    // the file.
    ASSERT_EQ(stat(path("bits4.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A folder is no sequential file.
    uint16_t h = 0;
    // path("") names the test folder itself.
    EXPECT_EQ(attach("", kRead, FS_BINSEQ, &h), FS_EPERMISSION);
}

// Every service that opens a file by name, as the rows of the refusal tables below.
std::vector<ClibFiles::Open> ClibFiles::opens() {
    // The list has 4 bit sets times 2 types, so 8 attaches, plus 2 creates and 1 clear: 11
    // services. The lambdas capture this, so they can only be called while the fixture lives.
    std::vector<Open> all;
    for (const uint16_t bits : {kRead, kAppend, kReadAppend, kTruncate}) {
        for (const uint8_t type : {FS_TEXTSEQ, FS_BINSEQ}) {
            all.emplace_back("attach " + std::to_string(bits) + "/" + std::to_string(type),
                             [this, bits, type](const std::string& name) {
                                 uint16_t h = 0;
                                 return attach(name, bits, type, &h);
                             });
        }
    }
    for (const uint8_t type : {FS_TEXTSEQ, FS_BINSEQ})
        all.emplace_back("create " + std::to_string(type),
                         [this, type](const std::string& name) { return create(name, type); });
    all.emplace_back("clear", [this](const std::string& name) { return named(FS_CLEAR, name); });
    return all;
}

// A pipe is no file of records: attaching (every kind of attach), creating or clearing
// one, or a link to one, answers at once, never waiting in the open for the pipe's other
// end, and leaves the pipe as it was. A socket is refused the same way.
TEST_F(ClibFiles, APipeIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(path("p.txt").c_str(), 0600), 0);
    ASSERT_EQ(symlink(path("p.txt").c_str(), path("link.txt").c_str()), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length is checked before strcpy so the path fits in sun_path.
    ASSERT_LT(path("s.txt").size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path("s.txt").c_str());
    // Binding and listening make s.txt a live socket, which the driver must refuse without trying
    // to connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    for (const char* name : {"p.txt", "link.txt", "s.txt"})
        for (const auto& [what, run] : opens())
            EXPECT_EQ(run(name), FS_EBADFILE) << name << " " << what;
    struct stat st {};
    ASSERT_EQ(stat(path("p.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(path("link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path("s.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    close(listener);

    // A pipe that somebody reads is refused as well, and gets nothing written.
    const int reader = open(path("p.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const auto& [what, run] : opens()) EXPECT_EQ(run("p.txt"), FS_EBADFILE) << what;
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    close(reader);
}

// Nor is a device: a line of /dev/zero would never end, and /dev/null keeps nothing.
TEST_F(ClibFiles, ADeviceIsRefusedAtOnce) {
    for (const char* device : {"/dev/zero", "/dev/null"}) {
        // device + 5 skips "/dev/", which makes the link names "zero.txt" and "null.txt" in the
        // test folder.
        const std::string name = std::string(device + 5) + ".txt";
        ASSERT_EQ(symlink(device, path(name).c_str()), 0);
        for (const auto& [what, run] : opens())
            EXPECT_EQ(run(name), FS_EBADFILE) << device << " " << what;
    }
}

TEST_F(ClibFiles, NullFilesEndAtOnceAndDropWrites) {
    uint16_t h = 0;
    // A null file needs no file on disk. The attach succeeds on an absent name, a write is
    // accepted but reports 0 bytes, and a read ends at once.
    ASSERT_EQ(attach("nothing", kReadAppend, FS_NULLSEQ, &h), 0);
    uint16_t written = 99;
    EXPECT_EQ(write(h, "dropped", FS_INSERT, &written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read(h, 10), kEnd);
    // Keyed reads are refused on a null file just as on the sequential files.
    EXPECT_EQ(read(h, 10, FS_GE), "<" + std::to_string(FS_EBADMODE) + ">");
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_NE(access(path("nothing").c_str(), F_OK), 0);

    // A temporary null file has nothing to remove, not even a file of its name.
    ASSERT_TRUE(testenv::writeFile(path("nothing"), "kept"));
    ASSERT_EQ(attach("nothing", kReadAppend, FS_NULLSEQ | FS_TEMPORARY, &h), 0);
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("nothing")), "kept");
}

TEST_F(ClibFiles, ServicesByName) {
    ASSERT_TRUE(testenv::writeFile(path("t.txt"), "line\r\n"));
    ASSERT_TRUE(testenv::writeFile(path("c.bin"), "old bytes"));
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    struct Case {
        const char* what;
        FsCode got;
        FsCode want;
    } cases[] = {
        {"create null", create("n", FS_NULLSEQ), FS_EIMPLEMENT},
        {"create indexed", create("i", FS_INDEXED), FS_EFILETYPE},
        {"create relative", create("r", FS_RELATIVE), FS_EFILETYPE},
        {"access", named(FS_ACCESS, "t.txt", FS_RDACCESS | FS_WRACCESS), 0},
        {"access absent", named(FS_ACCESS, "none.txt"), FS_EFILEABSENT},
        {"access empty name", named(FS_ACCESS, ""), FS_EFILEABSENT},
        {"remove absent", named(FS_REMOVE, "none.txt"), FS_EFILEABSENT},
        {"clear", named(FS_CLEAR, "t.txt"), 0},
        {"create over a file", create("c.bin", FS_BINSEQ), 0},
        {"create anew", create("new.txt", FS_TEXTSEQ), 0},
        {"create a folder", create("folder", FS_TEXTSEQ), FS_EPERMISSION},
        {"clear a folder", named(FS_CLEAR, "folder"), FS_EPERMISSION},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(testenv::readFile(path("t.txt")), "");
    EXPECT_EQ(testenv::readFile(path("c.bin")), "");
    EXPECT_NE(access(path("n").c_str(), F_OK), 0);
    // A new file may be read and written by everybody the umask lets.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(path("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(st.st_size, 0);

    // Every file is described as binary, without keys or record lengths.
    ASSERT_TRUE(testenv::writeFile(path("t.txt"), "line\r\n"));
    fake::Request n(kDriver, path("t.txt"));
    FsFileInfo fi{};
    // The fields are seeded with nonzero values to show that fsInfo clears them, and reports a
    // text file as binary.
    fi.maxRecLen = 7;
    fi.keyed = 1;
    fi.keyCount = 2;
    ASSERT_EQ(fsInfo(n.nameLen(), &n.rq, &fi, nullptr), 0);
    EXPECT_EQ(fi.fileType, FS_BINSEQ);
    EXPECT_EQ(fi.maxRecLen, 0);
    EXPECT_EQ(fi.keyed, 0);
    EXPECT_EQ(fi.keyCount, 0);
    fake::Request absent(kDriver, path("none.txt"));
    EXPECT_EQ(fsInfo(absent.nameLen(), &absent.rq, &fi, nullptr), FS_EFILEABSENT);
    fake::Request empty(kDriver, "");
    // A name length of zero is reported as an absent file.
    EXPECT_EQ(fsInfo(0, &empty.rq, &fi, nullptr), FS_EFILEABSENT);

    EXPECT_EQ(named(FS_REMOVE, "t.txt"), 0);
    EXPECT_NE(access(path("t.txt").c_str(), F_OK), 0);

    uint16_t answer = 0;
    // Inquiries need no file, so the request for the now-removed t.txt still serves.
    EXPECT_EQ(fsInquire(FS_INQ_EXTENSION, &n.rq, &answer), 0);
    EXPECT_EQ(answer, 1);
    char extension[8] = "xxxxxxx";
    EXPECT_EQ(fsInquire(FS_INQ_DEFEXT, &n.rq, extension), 0);
    EXPECT_STREQ(extension, "");
    EXPECT_EQ(fsInquire(FS_INQ_VERSION, &n.rq, &answer), 0);
    EXPECT_GT(answer, 0);
    // 14 is an inquiry code this driver does not answer.
    EXPECT_EQ(fsInquire(14, &n.rq, &answer), FS_EARGUMENT);
}

TEST_F(ClibFiles, RecordServicesTheFilesDoNotOffer) {
    ASSERT_TRUE(testenv::writeFile(path("t.txt"), "line\r\n"));
    uint16_t h = 0;
    // FS_LOCK is accepted on a sequential read and does not change the result. Keyed modes, keyed
    // writes and deletes are refused, while unlock and commit succeed, and the file stays as it
    // was.
    ASSERT_EQ(attach("t.txt", kReadAppend, FS_TEXTSEQ, &h), 0);
    EXPECT_EQ(read(h, 10, FS_GE), "<" + std::to_string(FS_EBADMODE) + ">");
    EXPECT_EQ(read(h, 10, FS_NEXT | FS_LOCK), "line");
    EXPECT_EQ(write(h, "x", FS_EQ), FS_EBADMODE);
    EXPECT_EQ(write(h, "x", FS_FORCE), FS_EBADMODE);
    FsRequest rq;
    EXPECT_EQ(fsDelete(h, FS_EQ, &rq), FS_EIMPLEMENT);
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);
    EXPECT_EQ(fsCommit(), 0);
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("t.txt")), "line\r\n");
}

// A temporary file is removed when it is detached. One still attached when the interface quits is
// removed by fsQuit.
TEST_F(ClibFiles, TemporaryFilesAreRemovedAtDetachAndAtQuit) {
    ASSERT_TRUE(testenv::writeFile(path("tmp.txt"), "one\r\n"));
    uint16_t h = 0;
    ASSERT_EQ(attach("tmp.txt", kReadAppend, FS_TEXTSEQ | FS_TEMPORARY, &h), 0);
    ASSERT_EQ(write(h, "two"), 0);
    EXPECT_EQ(readAll(h, 10), (Records{"one", "two", kEnd}));
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_NE(access(path("tmp.txt").c_str(), F_OK), 0);

    ASSERT_TRUE(testenv::writeFile(path("tmp.bin"), "1234"));
    ASSERT_EQ(attach("tmp.bin", kRead, FS_BINSEQ | FS_TEMPORARY, &h), 0);
    EXPECT_EQ(fsQuit(), 0);
    EXPECT_NE(access(path("tmp.bin").c_str(), F_OK), 0);
    // The interface is set up again so that the fsQuit in TearDown does not quit twice.
    SetUp();
}

// After an unlink, writes and reads through the handle report an absent file, while the detach
// itself still succeeds.
TEST_F(ClibFiles, AFileThatVanishesWhileAttachedIsReportedAndNothingLands) {
    const std::string absent = "<" + std::to_string(FS_EFILEABSENT) + ">";
    // Removed.
    ASSERT_TRUE(testenv::writeFile(path("gone.txt"), "one\r\n"));
    uint16_t h = 0;
    ASSERT_EQ(attach("gone.txt", kReadAppend, FS_TEXTSEQ, &h), 0);
    ASSERT_EQ(unlink(path("gone.txt").c_str()), 0);
    EXPECT_EQ(write(h, "lost?"), FS_EFILEABSENT);
    EXPECT_EQ(read(h, 10), absent);
    EXPECT_EQ(fsDetach(h), 0);

    // Replaced by another file, which stays as it is, even when the attach was temporary.
    for (uint8_t type : {FS_TEXTSEQ, uint8_t(FS_TEXTSEQ | FS_TEMPORARY)}) {
        ASSERT_TRUE(testenv::writeFile(path("r.txt"), "one\r\n"));
        ASSERT_EQ(attach("r.txt", kReadAppend, type, &h), 0);
        EXPECT_EQ(read(h, 10), "one");
        ASSERT_TRUE(testenv::writeFile(path("other.txt"), "other\r\n"));
        // rename puts a different file at the attached name. The driver has to notice this and
        // refuse to write, and a temporary detach must neither remove the newcomer nor report
        // success.
        ASSERT_EQ(rename(path("other.txt").c_str(), path("r.txt").c_str()), 0);
        EXPECT_EQ(write(h, "two"), FS_EFILEABSENT);
        EXPECT_EQ(read(h, 10), absent);
        EXPECT_EQ(fsDetach(h), (type & FS_TEMPORARY) ? FS_EFILEABSENT : 0);
        EXPECT_EQ(testenv::readFile(path("r.txt")), "other\r\n");
    }

    // Moved to another name: still the file, and what is written lands there.
    ASSERT_EQ(attach("r.txt", kReadAppend, FS_TEXTSEQ, &h), 0);
    // This time the attached file itself is moved. The driver keeps following it, so the write
    // lands in moved.txt.
    ASSERT_EQ(rename(path("r.txt").c_str(), path("moved.txt").c_str()), 0);
    EXPECT_EQ(write(h, "kept"), 0);
    EXPECT_EQ(readAll(h, 10), (Records{"other", "kept", kEnd}));
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("moved.txt")), "other\r\nkept\r\n");
}

TEST_F(ClibFiles, AWriteThatDoesNotFitLeavesNoPartOfItsRecord) {
    ASSERT_TRUE(testenv::writeFile(path("full.txt"), "one\r\n"));
    uint16_t h = 0;
    ASSERT_EQ(attach("full.txt", kReadAppend, FS_TEXTSEQ, &h), 0);
    // The file may grow to 12 bytes: a 10-byte line gets only part of the way.
    FsCode first = 0, second = 1;
    {
        // The file holds 5 bytes. "too long\r\n" would take it to 15, past the limit of 12, so the
        // driver must cut back to 5. "ok\r\n" then brings it to 9, which fits. The limit ends with
        // the block, before the reads.
        FileSizeLimit limit(12);
        ASSERT_TRUE(limit.ok());
        first = write(h, "too long");
        second = write(h, "ok");
    }
    EXPECT_EQ(first, FS_EFILESPACE);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(readAll(h, 10), (Records{"one", "ok", kEnd}));
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path("full.txt")), "one\r\nok\r\n");
}

// When the part of a record that was written cannot be taken back, the answer says so:
// it is the failed cut's, not the clean failure of the write.
TEST_F(ClibFiles, AHalfRecordThatCannotBeTakenBackIsReported) {
    struct Case {
        uint8_t type;
        int cutError;
        FsCode code;
    } cases[] = {
        {FS_TEXTSEQ, EIO, FS_EUNEXPECTED},
        {FS_BINSEQ, EPERM, FS_EPERMISSION},
    };
    // Text and binary both end with the same 12 bytes. For text, 5 + 7 of "too long\r\n"; for
    // binary, 5 + 7 of the 8-byte "too long". The mapping follows the errno: EIO becomes
    // FS_EUNEXPECTED, and EPERM becomes FS_EPERMISSION.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        const std::string name = "stuck" + std::to_string(c.type);
        ASSERT_TRUE(testenv::writeFile(path(name), "one\r\n"));
        uint16_t h = 0;
        ASSERT_EQ(attach(name, kReadAppend, c.type, &h), 0);
        // The file may grow to 12 bytes: "too long" gets 7 of its bytes in.
        FsCode code = 0;
        {
            FileSizeLimit limit(12);
            ASSERT_TRUE(limit.ok());
            // The cut failure is switched on only around the one write, so the detach and the
            // reads that follow use the real ftruncate.
            failCutsWith = c.cutError;
            code = write(h, "too long");
            failCutsWith = 0;
        }
        EXPECT_EQ(code, c.code);
        // Reading with FS_GE starts from the first record of the chain: the driver's answer first,
        // then the failed cut, then the write that ran out of room.
        const std::vector<std::string> chain = fake::readErrors(FS_GE);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(callOf(chain[0]), "fs_clib " + std::to_string(c.code));
        // The cut's record first, then the write's.
        EXPECT_EQ(callOf(chain[1]), "ftruncate " + std::to_string(c.cutError));
        EXPECT_EQ(callOf(chain[2]), "write " + std::to_string(EFBIG));
        EXPECT_EQ(testenv::readFile(path(name)), "one\r\ntoo lon");  // as the answer says
        EXPECT_EQ(fsDetach(h), 0);
    }
}

TEST_F(ClibFiles, FailuresCarryTheSystemsReasonInTheErrorChain) {
    uint16_t h = 0;
    // The chain for an absent file has two records. First comes the interface's record, with the
    // code's text; then the driver's record, with the system call and strerror's description of
    // ENOENT.
    ASSERT_EQ(attach("none.txt", kRead, FS_TEXTSEQ, &h), FS_EFILEABSENT);
    const std::vector<std::string> chain = fake::readErrors(FS_GE);
    // Fields are blank-padded to 12, 32, 12, 32 and 6 characters, then the code's text.
    auto record = [](std::string component, std::string entry, std::string driver,
                     std::string function, int code, const std::string& text) {
        component.resize(12, ' ');
        entry.resize(32, ' ');
        driver.resize(12, ' ');
        function.resize(32, ' ');
        std::string number = std::to_string(code);
        number.resize(6, ' ');
        return component + entry + driver + function + number + text;
    };
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], record("FSI", "fs_serve", "C-Library", "fs_clib", FS_EFILEABSENT,
                               "FS_EFILEABSENT: File does not exist"));
    // The driver's own record: the routine, the system call and its errno with its text.
    EXPECT_EQ(chain[1], record("C-Library", "attachHandle", "C-RTL", "open", ENOENT,
                               strerrordesc_np(ENOENT)));
}

TEST(ClibDriver, AStoppedDriverServesOnlySetUpAndTexts) {
    // Until fsSetup runs, a prepared driver answers inquiries with FS_ESTOPPED.
    fsiInit();
    fake::Request n(kDriver, "");
    uint16_t answer = 0;
    EXPECT_EQ(fsPrepare(0, &n.rq), 0);
    EXPECT_EQ(fsInquire(FS_INQ_EXTENSION, &n.rq, &answer), FS_ESTOPPED);
    EXPECT_EQ(fsSetup(0, &n.rq), 0);
    EXPECT_EQ(fsInquire(FS_INQ_EXTENSION, &n.rq, &answer), 0);
    EXPECT_EQ(fsQuit(), 0);
}

TEST(ClibDriver, TraceLinesNameTheRoutineTheCallAndTheOutcome) {
    const std::string dir = testenv::makeDir("clibtrace");
    // With the working directory set to the new folder, the relative names and fsitrace.log both
    // live there. FSITRACE is set before fsiInit so the trace is on for the whole run.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_TRUE(testenv::writeFile("t.txt", "one\r\n"));
    setenv("FSITRACE", "ERROR,DEBUG", 1);
    fsiInit();
    fake::Request n(kDriver, "t.txt");
    ASSERT_EQ(fsPrepare(0, &n.rq), 0);
    ASSERT_EQ(fsSetup(0, &n.rq), 0);
    uint16_t h = 0;
    FsFileInfo fi{};
    fi.fileType = FS_TEXTSEQ;
    ASSERT_EQ(fsAttach(kRead, n.nameLen(), &n.rq, &h, &fi, nullptr), 0);
    char buffer[10];
    FsRequest rq;
    rq.buffer = buffer;
    uint16_t size = sizeof buffer, length = 0;
    ASSERT_EQ(fsRead(h, FS_NEXT, &rq, &size, &length), 0);
    ASSERT_EQ(fsRead(h, FS_NEXT, &rq, &size, &length), FS_EENDOFFILE);
    ASSERT_EQ(fsDetach(h), 0);
    fake::Request absent(kDriver, "none.txt");
    ASSERT_EQ(fsAttach(kRead, absent.nameLen(), &absent.rq, &h, &fi, nullptr), FS_EFILEABSENT);
    fsQuit();
    // The variable is cleared so that later tests do not trace.
    unsetenv("FSITRACE");

    const std::string log = testenv::readFile("fsitrace.log");
    // The file descriptor numbers vary between runs, so each traced line is matched as pieces on
    // either side of the "fd=" value.
    for (const std::string& line : {
             std::string("... DEBUG   ... attachHandle   : open(t.txt, fd="),
             std::string(") - Successfully openedfile.\n"),
             std::string("... DEBUG   ... fs_clib        : service = FS_ATTACH, handle allocated "
                         "= 0.\n"),
             std::string("... DEBUG   ... readRecord     : read(t.txt, fd="),
             std::string(") - Successfully read record.\n"),
             std::string("*** ERROR   *** readRecord     : read - End-of-file reached.\n"),
             std::string("... DEBUG   ... detachHandle   : close(t.txt, fd="),
             "*** ERROR   *** attachHandle   : open(none.txt) - errno = " +
                 std::to_string(ENOENT) + " [" + strerrordesc_np(ENOENT) + "].\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(ClibFiles, TwoWritersAppendingAtOnceKeepEveryLineWhole) {
    ASSERT_EQ(create("shared.txt", FS_TEXTSEQ), 0);
    constexpr int kLines = 500;
    // Each thread sets up its own interface, attaches for appending, writes 500 lines of 40 marks
    // followed by the line's index, and quits. Its result starts at 1, so a thread that never
    // stores a code fails the check.
    auto writer = [this](char mark, FsCode* result) {
        fsiInit();
        fake::Request n(kDriver, path("shared.txt"));
        *result = fsPrepare(0, &n.rq);
        if (*result == 0) *result = fsSetup(0, &n.rq);
        uint16_t h = 0;
        if (*result == 0) *result = attach("shared.txt", kAppend, FS_TEXTSEQ, &h);
        for (int i = 0; i < kLines && *result == 0; ++i)
            *result = write(h, std::string(40, mark) + std::to_string(i));
        if (*result == 0) *result = fsDetach(h);
        fsQuit();
    };
    FsCode a = 1, b = 1;
    std::thread first(writer, 'a', &a), second(writer, 'b', &b);
    first.join();
    second.join();
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 0);

    uint16_t h = 0;
    ASSERT_EQ(attach("shared.txt", kRead, FS_TEXTSEQ, &h), 0);
    int next[2] = {0, 0};
    // Every line must be whole, and each writer's lines must appear in the order written. next
    // holds the index expected next from writer 'a' (slot 0) and writer 'b' (slot 1).
    for (std::string line = read(h, 100); line != kEnd; line = read(h, 100)) {
        ASSERT_TRUE(line[0] == 'a' || line[0] == 'b') << line;
        int& expected = next[line[0] - 'a'];
        ASSERT_EQ(line, std::string(40, line[0]) + std::to_string(expected));
        ++expected;
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
    EXPECT_EQ(fsDetach(h), 0);
}
