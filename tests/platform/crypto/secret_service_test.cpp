// The key store on a real Secret Service (a private gnome-keyring on a private session bus) and without one.
// The library keeps one bus connection per process, so every case runs in a child process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/crypto/KeyStore.h"
#include "platform/crypto/key_store_statuses.h"
#include "platform/foundation/Files.h"
#include "support/socket_folder.h"

namespace fm {
namespace {

// A session bus of our own. With a keyring, the bus starts gnome-keyring-daemon (unlocked, its keyring in this
// run's data folder) when the Secret Service is first asked for; without, nothing provides it.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(bool withKeyring)
        : dir_(files::createUniqueTemporaryDirectory()), sockets_(dir_, std::strlen("run/keyring/control")) {
        // The bus's socket and the keyring's (in its runtime folder) in a folder short enough for a socket path.
        if (sockets_.path().empty()) return;  // no address: the tests say so
        std::string services = dir_ + "/services", runtime = sockets_.path() + "/run";
        mkdir(services.c_str(), 0700);
        mkdir(runtime.c_str(), 0700);
        files::writeFile(dir_ + "/bus.conf",
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:path=" +
                             sockets_.path() +
                             "/bus</listen>"
                             "<servicedir>" +
                             services +
                             "</servicedir>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                         false);
        if (withKeyring)
            files::writeFile(services + "/org.freedesktop.secrets.service",
                             "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c 'echo $$ > "
                             "\"$FM_KEYRING_PID_FILE\"; printf test | exec gnome-keyring-daemon --foreground "
                             "--components=secrets --unlock'\n",
                             false);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(out[0]);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            // The keyring's start notes its process there (the bus passes its environment on; a path in the
            // service's command line would have to survive the bus's quoting).
            setenv("FM_KEYRING_PID_FILE", (dir_ + "/keyring.pid").c_str(), 1);
            std::string config = "--config-file=" + dir_ + "/bus.conf";
            std::string print = "--print-address=" + std::to_string(out[1]);
            execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", print.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The daemon prints its address once it listens.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        close(out[0]);
    }
    ~PrivateSessionBus() {
        if (auto pid = files::readTextFile(dir_ + "/keyring.pid")) {
            pid_t keyring = static_cast<pid_t>(atoi(pid->c_str()));
            // Ended before the bus, so that the bus (its parent) collects it.
            if (keyring > 0 && kill(keyring, SIGTERM) == 0) {
                for (int i = 0; i < 5000 && kill(keyring, 0) == 0; i++) usleep(1000);
            }
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        files::removeItem(dir_);
    }
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    testing::SocketFolder sockets_;
    std::string address_;
    pid_t pid_ = -1;
};

// Runs `body` in a child process whose standard error (the log) goes to `logPath`; true when it passed.
bool inChild(const std::string& logPath, const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 2);
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string kBinarySecret = std::string("key\0with nul \xC3\xA9", 15);

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = files::createUniqueTemporaryDirectory();
        folder_ = dir_ + "/keys";
        log_ = dir_ + "/log";
    }
    void TearDown() override { files::removeItem(dir_); }
    std::string log() const { return files::readTextFile(log_).value_or(""); }
    std::string dir_, folder_, log_;
};

TEST_F(SecretServiceTest, SecretsLiveInTheKeyringAndFileSecretsMoveThere) {
    PrivateSessionBus bus(true);
    ASSERT_FALSE(bus.address().empty());
    // What an earlier version left in the file store.
    {
        KeyStore files(folder_);
        ASSERT_EQ(files.add("telemetry", "encryption", kBinarySecret), KeyStore::kSuccess);
        ASSERT_EQ(files.add("telemetry", "old", "old-value"), KeyStore::kSuccess);
    }
    const std::string path = KeyStore(folder_).filePathForService("telemetry");
    ASSERT_TRUE(files::fileExists(path));

    EXPECT_TRUE(inChild(log_, [&] {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        KeyStore store(folder_, KeyStore::Backend::Automatic);
        ASSERT_TRUE(store.usesSecretService());
        std::string value;
        EXPECT_EQ(store.copyMatching("telemetry", "encryption", &value), KeyStore::kSuccess);
        EXPECT_EQ(value, kBinarySecret);
        EXPECT_FALSE(files::fileExists(path)) << "moved items leave the file";

        // The keychain's statuses, with nothing written to files.
        expectKeychainStatuses(store, "figma");
        EXPECT_EQ(store.add("sharing", "accountKey", "sharing-key"), KeyStore::kSuccess);
        EXPECT_FALSE(files::fileExists(store.filePathForService("figma")));
        EXPECT_FALSE(files::fileExists(store.filePathForService("sharing")));

        // Another store with no files at all reads them: they are in the keyring.
        KeyStore elsewhere(dir_ + "/empty", KeyStore::Backend::Automatic);
        EXPECT_EQ(elsewhere.copyMatching("telemetry", "old", &value), KeyStore::kSuccess);
        EXPECT_EQ(value, "old-value");
        EXPECT_EQ(elsewhere.copyMatching("sharing", "accountKey", &value), KeyStore::kSuccess);
        EXPECT_EQ(value, "sharing-key");
    })) << log();
    const std::string text = log();
    EXPECT_NE(text.find("Moved 2 secret(s) of telemetry"), std::string::npos) << text;
    for (const char* secret : {"with nul", "old-value", "first", "sharing-key"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log: " << text;
    // At rest the keyring holds them encrypted.
    auto keyring = files::readFile(files::dataHome() + "/keyrings/login.keyring");
    ASSERT_TRUE(keyring);
    const std::string stored(keyring->begin(), keyring->end());
    EXPECT_EQ(stored.find("sharing-key"), std::string::npos);
}

// Without a Secret Service, no bus at all or a bus where nothing provides one, secrets stay in the private files
// with a warning in the log, and the values stay out of it.
TEST_F(SecretServiceTest, WithoutASecretServiceSecretsStayInPrivateFiles) {
    for (bool withBus : {false, true}) {
        SCOPED_TRACE(withBus ? "bus without a Secret Service" : "no bus");
        std::optional<PrivateSessionBus> bus;
        if (withBus) bus.emplace(false);
        std::string emptyRuntime = dir_ + "/run";
        mkdir(emptyRuntime.c_str(), 0700);
        EXPECT_TRUE(inChild(log_, [&] {
            if (bus) {
                setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
            } else {
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
                setenv("XDG_RUNTIME_DIR", emptyRuntime.c_str(), 1);
            }
            KeyStore store(folder_, KeyStore::Backend::Automatic);
            EXPECT_FALSE(store.usesSecretService());
            EXPECT_EQ(store.add("sharing", "accountKey", "sharing-key"), KeyStore::kSuccess);
            std::string value;
            EXPECT_EQ(store.copyMatching("sharing", "accountKey", &value), KeyStore::kSuccess);
            EXPECT_EQ(value, "sharing-key");
            struct stat st {};
            ASSERT_EQ(stat(store.filePathForService("sharing").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(store.removeAll("sharing"), KeyStore::kSuccess);
        })) << log();
        const std::string text = log();
        EXPECT_NE(text.find("Warning: no Secret Service"), std::string::npos) << text;
        EXPECT_EQ(text.find("sharing-key"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace fm
