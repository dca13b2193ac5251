#pragma once
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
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
