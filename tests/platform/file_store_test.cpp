/*
 * Tests FileStore, which keeps each item sealed in a file of its own and takes its key from a key
 * file or from the host. The shared backend contract runs first, then tests for what is particular
 * to files: modes, owners, links, altered bytes, lost keys, killed writers and competing
 * processes. Most tests write through one store object and read through a new one on the same
 * paths, so the result has to come from disk. Failures are compared by status, where Unavailable
 * marks a folder or key file with unacceptable access and Corrupt marks contents or a key that do
 * not fit.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <viro/file_store.hpp>
#include <viro/secure_store.hpp>

#include "platform/secure_store_contract.hpp"

namespace viro::test {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the object dies.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "viro-file-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload with an error code reports failure without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The deleter holds the folder, so the folder outlives the store: the store is deleted first, and
// the folder is removed when the deleter itself is destroyed. Neither path exists yet, which
// leaves their creation to the store.
std::shared_ptr<SecureStoreBackend> freshFileStore() {
    auto folder = std::make_shared<TempFolder>();
    auto* store = new FileStore(folder->path() / "data", folder->path() / "config/store.key");
    return std::shared_ptr<SecureStoreBackend>(store, [folder](SecureStoreBackend* s) { delete s; });
}

INSTANTIATE_TEST_SUITE_P(File, SecureStoreContract, ::testing::Values(BackendFactory{"file", freshFileStore}));

// lstat describes a link itself and not its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits, so the result compares directly with values such as 0600.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An existing file is truncated in place and keeps its mode. A file that has to be created gets
// its mode from the umask, which is why tests that put a key file back follow this with chmod
// 0600.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class FileStoreTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order of declaration.
    TempFolder temp;
    fs::path data = temp.path() / "data";
    fs::path keyFile = temp.path() / "config/store.key";
    // Same service as the item below and a different account, so tests can tell the two names
    // apart within one service.
    const ItemName token{"test.orvek.viro.secureCache", std::nullopt, "viroToken"};
    const ItemName state{"test.orvek.viro.secureCache", std::nullopt, "viroCurrentState"};
    // The trailing 0, 1 and 2 would expose code that treats a value as text and stops at the zero
    // byte.
    const Bytes secret = Bytes{'s', 'e', 'c', 'r', 'e', 't', '-', 't', 'o', 'k', 'e', 'n', 0, 1, 2};
};

TEST_F(FileStoreTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
    // Mask 0 removes nothing, so modes must be asked for explicitly. Mask 0277 removes even the
    // owner's write bit: a folder requested as 0700 would come out as 0500, so the requested mode
    // alone is not enough.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        TempFolder t;
        // The umask belongs to the whole process. It is changed only after the temporary folder
        // exists and is put back before the checks, so a failed expectation cannot leave it
        // behind.
        const mode_t old = ::umask(mask);
        FileStore store(t.path() / "a/b", t.path() / "c/key");
        store.write(token, secret, Accessibility::WhenUnlocked);
        ::umask(old);
        EXPECT_EQ(modeOf(t.path() / "a"), 0700u) << "umask " << mask;
        EXPECT_EQ(modeOf(t.path() / "a/b"), 0700u);
        EXPECT_EQ(modeOf(store.itemPath(token).parent_path()), 0700u);
        EXPECT_EQ(modeOf(store.itemPath(token)), 0600u);
        EXPECT_EQ(modeOf(t.path() / "c"), 0700u);
        EXPECT_EQ(modeOf(t.path() / "c/key"), 0600u);
        EXPECT_EQ(store.read(token), secret);
    }
}

// The store may sit in a folder it shares with the user's other files (the
// home folder, say): it makes missing folders private but never changes the
// mode of one it did not make.
TEST_F(FileStoreTest, ExistingFoldersKeepTheirMode) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0755);
    ::chmod(temp.path().c_str(), 0751);
    // The key file goes straight into the existing temporary folder, so the rule is tested for the
    // key's folder as well as for the data folder.
    FileStore(data, temp.path() / "store.key").write(token, secret, Accessibility::Default);
    EXPECT_EQ(modeOf(data), 0755u);
    EXPECT_EQ(modeOf(temp.path()), 0751u);
    EXPECT_EQ(modeOf(temp.path() / "store.key"), 0600u);
    EXPECT_EQ(FileStore(data, temp.path() / "store.key").read(token), secret);
}

// Another local user who can write into the store's folder (or owns it) can
// swap in older sealed files, rolling the login back: every call refuses such
// a folder, whether it is the store's own or a service's.
TEST_F(FileStoreTest, AFolderOthersCanWriteToOrThatIsAnotherUsersIsRefused) {
    struct Case {
        const char* what;
        std::function<bool(const fs::path& store, const fs::path& service)> spoil;  // false: cannot here
    };
    const Case cases[] = {
        {"store folder writable by the group", [](auto& d, auto&) { return ::chmod(d.c_str(), 0770) == 0; }},
        {"store folder writable by others", [](auto& d, auto&) { return ::chmod(d.c_str(), 0703) == 0; }},
        {"service folder writable by others", [](auto&, auto& s) { return ::chmod(s.c_str(), 0777) == 0; }},
        {"store folder of another user",
         [](auto& d, auto&) { return ::geteuid() == 0 && ::chown(d.c_str(), 4242, 4242) == 0; }},
    };
    for (const auto& c : cases) {
        TempFolder t;
        const fs::path store = t.path() / "data";
        // Writes an item and a key while the folder is still acceptable, so a later refusal is due
        // to the spoiled folder and not to something absent.
        FileStore(store, t.path() / "key").write(token, secret, Accessibility::Default);
        // Giving a folder to another user takes root, so without it that case is reported and
        // skipped rather than failed.
        if (!c.spoil(store, FileStore(store, t.path() / "key").itemPath(token).parent_path())) {
            std::cout << "not tried here (needs root): " << c.what << "\n";
            continue;
        }
        FileStore fresh(store, t.path() / "key");
        // The item named state was never written. Reading it must still be refused, so the folder
        // check has to come before the answer that nothing is stored.
        const std::function<void()> operations[] = {
            [&] { (void)fresh.read(token); },
            [&] { (void)fresh.read(state); },
            [&] { fresh.write(state, Bytes{'5'}, Accessibility::Default); },
            [&] { fresh.remove(token); },
        };
        for (const auto& op : operations) EXPECT_EQ(statusOf(op), SecureStoreStatus::Unavailable) << c.what;
    }
}

// A store folder that is a symbolic link to the user's own folder is that
// folder, for reads and writes alike; the checks apply to where it leads.
TEST_F(FileStoreTest, ASymlinkedStoreFolderServesReadsAndWritesAlike) {
    fs::create_directories(temp.path() / "real");
    ::chmod((temp.path() / "real").c_str(), 0700);
    fs::create_directory_symlink(temp.path() / "real", data);
    FileStore(data, keyFile).write(token, secret, Accessibility::Default);
    EXPECT_EQ(FileStore(data, keyFile).read(token), secret);
    // The same item opens through the folder's real path too, so its seal cannot depend on which
    // path was used to reach it.
    EXPECT_EQ(FileStore(temp.path() / "real", keyFile).read(token), secret);
    FileStore(data, keyFile).remove(token);
    EXPECT_EQ(FileStore(data, keyFile).read(token), std::nullopt);

    ::chmod((temp.path() / "real").c_str(), 0777);
    // chmod changed the link's target, and access through the link must notice.
    EXPECT_EQ(statusOf([&] { (void)FileStore(data, keyFile).read(token); }), SecureStoreStatus::Unavailable);
    EXPECT_EQ(statusOf([&] { FileStore(data, keyFile).write(token, secret, Accessibility::Default); }),
              SecureStoreStatus::Unavailable);
}

// A key file that went missing (a restore without it, a folder cleaned up)
// must not be replaced by a new key while sealed items exist: they could
// never be opened again, even once the old key is back.
TEST_F(FileStoreTest, AMissingKeyIsNotRemadeWhileSealedItemsExist) {
    FileStore(data, keyFile).write(token, secret, Accessibility::Default);
    // Keeps the key bytes so the test can later put the same key back.
    const Bytes key = readFile(keyFile);
    fs::remove(keyFile);
    // This writes a different item, so it is the sealed token file elsewhere in the store that
    // must prevent a new key.
    EXPECT_EQ(statusOf([&] { FileStore(data, keyFile).write(state, Bytes{'5'}, Accessibility::Default); }),
              SecureStoreStatus::Corrupt);
    EXPECT_FALSE(fs::exists(keyFile));

    writeFile(keyFile, key);
    ::chmod(keyFile.c_str(), 0600);
    EXPECT_EQ(FileStore(data, keyFile).read(token), secret);

    // With no sealed item left (an empty service folder too) a key is made.
    FileStore(data, keyFile).remove(token);
    // The item is removed but its service folder may remain, so the store has to look for sealed
    // files and not merely for folders.
    fs::remove(keyFile);
    FileStore(data, keyFile).write(state, Bytes{'5'}, Accessibility::Default);
    EXPECT_EQ(FileStore(data, keyFile).read(state), Bytes{'5'});
}

TEST_F(FileStoreTest, ACopiedDataFileRevealsNothingWithoutItsKey) {
    FileStore store(data, keyFile);
    store.write(token, secret, Accessibility::Default);
    const Bytes file = readFile(store.itemPath(token));
    // Built from a range and not from a C string, so zero bytes do not cut it short and the whole
    // file is searched.
    const std::string fileText(file.begin(), file.end());
    EXPECT_EQ(fileText.find("secret-token"), std::string::npos);

    // Another machine (another key) with the same file cannot open it.
    TempFolder elsewhere;
    FileStore thief(elsewhere.path() / "data", elsewhere.path() / "key");
    // The second store needs a key of its own first; without one the read below would fail for a
    // missing key instead of a wrong one.
    thief.write(state, Bytes{'6'}, Accessibility::Default);  // makes its own key
    fs::create_directories(thief.itemPath(token).parent_path());
    fs::copy_file(store.itemPath(token), thief.itemPath(token));
    EXPECT_EQ(statusOf([&] { thief.read(token); }), SecureStoreStatus::Corrupt);
}

TEST_F(FileStoreTest, EveryAlteredOrTruncatedFileReadsAsCorrupt) {
    FileStore store(data, keyFile);
    store.write(token, secret, Accessibility::Default);
    const auto path = store.itemPath(token);
    const Bytes good = readFile(path);
    // Flips the lowest bit of one byte at a time over the entire file, so no position may be left
    // unchecked, whatever it holds.
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        writeFile(path, bad);
        EXPECT_EQ(statusOf([&] { store.read(token); }), SecureStoreStatus::Corrupt) << "byte " << i;
    }
    // Covers every shorter length from the empty file up to one byte missing.
    for (std::size_t length = 0; length < good.size(); ++length) {
        writeFile(path, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_EQ(statusOf([&] { store.read(token); }), SecureStoreStatus::Corrupt) << "length " << length;
    }
    Bytes longer = good;
    longer.push_back(0);
    writeFile(path, longer);
    EXPECT_EQ(statusOf([&] { store.read(token); }), SecureStoreStatus::Corrupt);
    // With the original bytes back the same store reads the value again, which shows that the
    // failures came from the contents and left no lasting state.
    writeFile(path, good);
    EXPECT_EQ(store.read(token), secret);
}

TEST_F(FileStoreTest, AFileMovedOntoAnotherItemReadsAsCorrupt) {
    FileStore store(data, keyFile);
    store.write(token, secret, Accessibility::Default);
    store.write(state, Bytes{'5'}, Accessibility::Default);
    // The copied file is intact and sealed under the right key, so only a tie between the contents
    // and the item's name can reveal the swap.
    fs::copy_file(store.itemPath(token), store.itemPath(state), fs::copy_options::overwrite_existing);
    EXPECT_EQ(statusOf([&] { store.read(state); }), SecureStoreStatus::Corrupt);
    // Differs from token only in its second field, so that field must be part of the tie as well.
    const ItemName grouped{token.service, "group.test.orvek.shared", token.account};
    store.write(grouped, Bytes{'g'}, Accessibility::Default);
    fs::copy_file(store.itemPath(token), store.itemPath(grouped), fs::copy_options::overwrite_existing);
    EXPECT_EQ(statusOf([&] { store.read(grouped); }), SecureStoreStatus::Corrupt);
}

TEST_F(FileStoreTest, ASymbolicLinkIsNeverFollowed) {
    FileStore store(data, keyFile);
    store.write(state, Bytes{'5'}, Accessibility::Default);
    fs::create_symlink(store.itemPath(state), store.itemPath(token));
    EXPECT_EQ(statusOf([&] { store.read(token); }), SecureStoreStatus::Corrupt);
}

TEST_F(FileStoreTest, TheKeyFileMustBePrivateWholeAndPresent) {
    FileStore(data, keyFile).write(token, secret, Accessibility::Default);
    const Bytes key = readFile(keyFile);

    ::chmod(keyFile.c_str(), 0644);
    // The key itself is still correct here; the mode alone makes it unacceptable, hence
    // Unavailable and not Corrupt.
    EXPECT_EQ(statusOf([&] { FileStore(data, keyFile).read(token); }), SecureStoreStatus::Unavailable);
    ::chmod(keyFile.c_str(), 0600);

    // Truncating in place keeps mode 0600, so the missing last byte is the only thing wrong.
    writeFile(keyFile, Bytes(key.begin(), key.end() - 1));
    EXPECT_EQ(statusOf([&] { FileStore(data, keyFile).read(token); }), SecureStoreStatus::Corrupt);

    fs::remove(keyFile);
    EXPECT_EQ(statusOf([&] { FileStore(data, keyFile).read(token); }), SecureStoreStatus::Corrupt);
    // Reading never makes a key; a missing item still reads as nothing.
    EXPECT_EQ(FileStore(data, keyFile).read(state), std::nullopt);
    EXPECT_FALSE(fs::exists(keyFile));

    writeFile(keyFile, key);
    ::chmod(keyFile.c_str(), 0600);
    EXPECT_EQ(FileStore(data, keyFile).read(token), secret);
}

TEST_F(FileStoreTest, AHostSuppliedKeyWorksAndMustHave32Bytes) {
    // Parentheses give 32 bytes of value 7; braces would give two bytes, 32 and 7.
    const Bytes key(32, 7);
    FileStore(data, key).write(token, secret, Accessibility::Default);
    EXPECT_EQ(FileStore(data, key).read(token), secret);
    EXPECT_EQ(statusOf([&] { FileStore(data, Bytes(32, 8)).read(token); }), SecureStoreStatus::Corrupt);
    // No operation is called on the object, so the constructor itself must reject the length.
    EXPECT_EQ(statusOf([&] { FileStore(data, Bytes(31, 7)); }), SecureStoreStatus::InvalidArgument);
    EXPECT_FALSE(fs::exists(keyFile));
}

// Runs body in a child process that ends with _exit, so nothing of the
// test's own state is torn down twice.
pid_t spawn(const std::function<void()>& body) {
    // The child gets a copy of the test's memory and never returns from this function. It ends
    // with 0 on success and 2 on an exception, and that exit status is how the parent learns of a
    // failure. A failed fork returns -1 to the caller.
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    return pid;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. Waiting also
// guarantees that the child is gone before the test goes on.
int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(FileStoreTest, AWriterKilledMidWriteLeavesTheOldOrTheNewValue) {
    // 3 MiB per value makes each write long enough for a kill to land inside it. Every byte of a
    // value is the same letter, so a mixture of the two matches neither.
    const Bytes first(3 << 20, 'A');
    const Bytes second(3 << 20, 'B');
    // Stored before any child starts, so a value must be present even when a child dies during its
    // first write.
    FileStore(data, keyFile).write(token, first, Accessibility::Default);
    // The delay before the kill grows by 7 ms a round, from 3 ms to 52 ms, so the rounds interrupt
    // the writer at different points.
    for (int round = 0; round < 8; ++round) {
        const pid_t child = spawn([&] {
            FileStore store(data, keyFile);
            // Even rounds write the second value and odd ones the first, so the content keeps
            // changing until the kill.
            for (int i = 0; i < 1000; ++i) store.write(token, i % 2 ? first : second, Accessibility::Default);
        });
        ASSERT_GT(child, 0);
        ::usleep(static_cast<useconds_t>(3000 + round * 7000));
        ::kill(child, SIGKILL);
        waitFor(child);
        // Whatever the killed process left behind must not stop a new store from reading.
        const auto value = FileStore(data, keyFile).read(token);
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(*value == first || *value == second) << "round " << round << ": a torn value";
    }
}

TEST_F(FileStoreTest, ProcessesWritingAtOnceAgreeOnOneKeyAndLeaveWholeValues) {
    std::vector<pid_t> children;
    // No key file exists when the four children start, so they compete to create it as well as to
    // write the shared item.
    for (int p = 0; p < 4; ++p)
        children.push_back(spawn([&, p] {
            FileStore store(data, keyFile);
            // Length and letter both identify the writer: process 2 writes 5002 bytes of 'c'. A
            // value pieced together from two writers would fail to match.
            const Bytes mine(5000 + p, static_cast<std::uint8_t>('a' + p));
            for (int i = 0; i < 30; ++i) {
                store.write(token, mine, Accessibility::Default);
                store.write({token.service, std::nullopt, "own-" + std::to_string(p)}, mine, Accessibility::Default);
            }
        }));
    for (pid_t child : children) {
        const int status = waitFor(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    FileStore store(data, keyFile);
    const auto value = store.read(token);
    ASSERT_TRUE(value.has_value());
    // A length of 5002 gives writer 2. The subtraction is unsigned, so a value shorter than 5000
    // wraps to a huge number and fails the bound below.
    const auto writer = value->size() - 5000;
    ASSERT_LT(writer, 4u);
    EXPECT_EQ(*value, Bytes(value->size(), static_cast<std::uint8_t>('a' + writer)));
    // Every process's own item opens under the one key they agreed on.
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(store.read({token.service, std::nullopt, "own-" + std::to_string(p)}),
                  Bytes(5000 + p, static_cast<std::uint8_t>('a' + p)));
}

TEST_F(FileStoreTest, NamesCannotEscapeTheStoresFolder) {
    FileStore store(data, keyFile);
    for (const char* account : {"..", "../../escape", "/etc/passwd", "a/b", ".hidden"}) {
        const ItemName name{"../service", std::nullopt, account};
        store.write(name, Bytes{'x'}, Accessibility::Default);
        // Resolves any dots and links in the path, so the comparison uses the place the file
        // really has. Going up two levels, past the item and its service folder, must arrive at
        // the store's own folder.
        const auto path = fs::weakly_canonical(store.itemPath(name));
        EXPECT_EQ(path.parent_path().parent_path(), fs::weakly_canonical(data)) << account;
        EXPECT_EQ(store.read(name), Bytes{'x'});
    }
    EXPECT_EQ(statusOf([&] { store.write({"", std::nullopt, "k"}, Bytes{}, Accessibility::Default); }),
              SecureStoreStatus::InvalidArgument);
    EXPECT_EQ(statusOf([&] { store.write({"s", std::nullopt, std::string(300, 'k')}, Bytes{}, Accessibility::Default); }),
              SecureStoreStatus::InvalidArgument);
}

}  // namespace
}  // namespace viro::test
