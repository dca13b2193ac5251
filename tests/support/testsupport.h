#pragma once
#include <sys/resource.h>

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tidoran::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A file size limit for the life of the object: a real write past it stops part way with EFBIG, as
// on a full disk (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

struct ProcessResult {
    int exitCode = -1;  // -1: ended by a signal
    std::string out, err;
};

// Runs a program to its end with extra environment variables ("NAME=value"), standard input from
// /dev/null, and collects its output. Gives up (and kills it) after `timeoutSeconds`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         int timeoutSeconds = 120);

// A program in the background, standard output and error going to files; killed at the end if it
// still runs.
class Child {
public:
    struct Options {
        int shellUmask = -1;       // run through /bin/sh with this umask first (-1: as inherited)
        bool openStdin = false;    // standard input a pipe held open for the child's life, else /dev/null
        bool ownGroup = false;     // in a process group of its own, which Kill ends whole
    };
    // `env` ("NAME=value") is laid over this process's environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& outFile, const std::filesystem::path& errFile, Options options);
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& outFile, const std::filesystem::path& errFile)
        : Child(argv, env, outFile, errFile, Options{}) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status; -1 when it ended by a signal or had to be killed after `seconds`.
    int Wait(int seconds);
    void Signal(int sig);
    void Kill();  // SIGKILL (to the whole group when it has its own) and reap
    bool Running();

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    bool ownGroup_ = false;
};

// Polls until `done` holds or `seconds` have passed; false when the time ran out.
bool WaitUntil(const std::function<bool()>& done, int seconds);

// The lines of a file, without their ends; none when there is no file.
std::vector<std::string> Lines(const std::filesystem::path& file);

// The full path of `name` on PATH; empty when there is none.
std::string Which(const std::string& name);

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();
// A socket listening on 127.0.0.1 on a port of the system's choice (`port`); the caller closes it.
int ListenLoopback(int& port);

// One authority per test process, made with scripts/make-test-ca; SSL_CERT_FILE points at it.
const std::filesystem::path& TestAuthorityDir();

// The booking database's connection string as the window stores it, for a file or an ODBC string.
inline std::string ConnStr(const std::string& dataSource) {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + dataSource + ";Persist Security Info=False";
}

std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// The customer identity the tests send as (tests/CMakeLists.txt), and the file that provisions it.
inline constexpr const char* kTestCustomerName = TIDORAN_TEST_CUSTOMER_NAME;
inline constexpr const char* kTestRunningNumber = TIDORAN_TEST_RUNNING_NUMBER;
inline constexpr const char* kTestCustomerNumber = TIDORAN_TEST_CUSTOMER_NUMBER;
inline constexpr const char* kTestPassword = TIDORAN_TEST_PASSWORD;
// Copies that file to `file` (mode 0644), for a test that points TIDORAN_CUSTOMER_FILE elsewhere.
void ProvisionTestCustomer(const std::filesystem::path& file);

}  // namespace tidoran::test
