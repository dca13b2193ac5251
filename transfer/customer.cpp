#include "transfer/customer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "common/user.h"
#include "common/build_config.h"
#include "common/safe_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace tidoran::transfer {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFileSize = 4096;
constexpr const char* kHeader = "# Customer identity of tidoran-sms, written by tidoran-sms --set-customer.\n";

struct Field {
    const char* key;
    std::string CustomerIdentity::*member;
};
constexpr std::array<Field, 4> kFields{{
    {"name", &CustomerIdentity::name},
    {"running-number", &CustomerIdentity::runningNumber},
    {"customer-number", &CustomerIdentity::customerNumber},
    {"password", &CustomerIdentity::password},
}};

CustomerIdentity Parse(const std::string& text, const fs::path& file) {
    CustomerIdentity identity;
    // A line that --set-customer would not have written is refused, not half-used: a value with a
    // bare CR would go into every SMS section of the batch file.
    std::string damaged;
    std::array<bool, kFields.size()> seen{};
    text::ForEachLine(text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#') return;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = line.substr(0, eq);
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (key != kFields[i].key) continue;
            const std::string value(line.substr(eq + 1));
            if (const std::string problem = CustomerValueProblem(kFields[i].key, value);
                !problem.empty() && damaged.empty())
                damaged = problem;
            identity.*kFields[i].member = value;
            seen[i] = true;
        }
    });
    if (!damaged.empty()) throw ECustomerFileError(file.string() + ": " + damaged);
    for (size_t i = 0; i < kFields.size(); ++i)
        if (!seen[i]) throw ECustomerFileError(file.string() + ": " + kFields[i].key + " is missing");
    return identity;
}

std::optional<gid_t> GroupId(const char* name) {
    std::vector<char> buf(16384);
    struct group grp {};
    struct group* found = nullptr;
    if (::getgrnam_r(name, &grp, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

// Restores the terminal's echo when the secret has been read, however the reading ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

fs::path CustomerFilePath() {
    if (const char* file = std::getenv("TIDORAN_CUSTOMER_FILE"); file && *file) return file;
    return kDefaultCustomerFile;
}

CustomerIdentity DesignedCustomer() {
    return {build::kCustomerName, build::kRunningNumber, build::kCustomerNumber, build::kPassword};
}

bool HasPresets() { return *build::kCustomerName || *build::kCustomerNumber || *build::kPassword; }

std::string NoIdentityText() {
    return "Kundens identitet är inte inlagd på den här datorn, så inga SMS skickas.\r\r"
           "Datorns administratör lägger in kundnamn, löpnummer och kundnummer från Verdalund med kommandot\r\r"
           "sudo tidoran-sms --set-customer NAMN LÖPNUMMER KUNDNUMMER\r\r"
           "och skriver sedan lösenordet när det efterfrågas.";
}

std::string UnreadableCustomerFileText(const fs::path& file) {
    const std::string user = LoginName().value_or("ANVÄNDARNAMN");
    return "Du får inte läsa kundens identitet i " + file.string() + ".\r\r" +
           "Det får de som är med i gruppen " + kCustomerGroup +
           ". Be datorns administratör att lägga till dig:\r\r" + "sudo adduser " + user + " " + kCustomerGroup +
           "\r\rLogga sedan ut och in igen.";
}

std::optional<CustomerIdentity> ReadCustomerFile(const fs::path& file) {
    try {
        // No link followed, no FIFO waited for, nothing but a small regular file read.
        const std::optional<std::string> text =
            safe_file::ReadRegularFile(AT_FDCWD, file.string(), file.string(), kMaxFileSize);
        if (!text) return std::nullopt;
        return Parse(*text, file);
    } catch (const safe_file::EFileRefused& e) {
        if (e.Errno() == EACCES) throw ECustomerFileError(UnreadableCustomerFileText(file));
        throw ECustomerFileError(e.Message());
    }
}

CustomerLookup LoadCustomer() {
    const fs::path file = CustomerFilePath();
    try {
        if (std::optional<CustomerIdentity> identity = ReadCustomerFile(file)) return {*identity, {}};
        if (!HasPresets()) return {{}, NoIdentityText()};
        return {DesignedCustomer(), {}};
    } catch (const std::exception& e) {
        return {{}, e.what()};
    }
}

std::string CustomerValueProblem(const std::string& what, const std::string& value) {
    if (value.empty()) return what + " is empty";
    if (value.size() > kMaxCustomerValue)
        return what + " is longer than " + std::to_string(kMaxCustomerValue) + " bytes";
    for (char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return what + " holds a control character";
    }
    return {};
}

bool MayWriteCustomerFile(const fs::path& file) {
    fs::path folder = fs::absolute(file).parent_path();
    std::error_code ec;
    // Bounded by the path's depth: each step is one component shorter.
    while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string SetCustomerNeedsRootText(const fs::path& file) {
    return "kundens identitet kan bara sparas av root (" + SystemErrorText(EACCES) + "). Filen " + file.string() +
           " hör till root och får läsas av gruppen " + kCustomerGroup +
           ", så att ingen annan användare kan ändra vem SMS:en skickas som eller läsa lösenordet. Kör:\n\n"
           "  sudo tidoran-sms --set-customer NAMN LÖPNUMMER KUNDNUMMER";
}

std::string WriteGroupReadableFile(const fs::path& file, const std::string& text) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string name = file.filename().string();
    if (name.empty()) throw safe_file::EFileRefused(file.string() + ": not a file name", 0);
    // Made readable for the group's members whatever the umask; a folder that exists is left as it is.
    if (!safe_file::MakeFolder(folder, 0755))
        throw safe_file::EFileRefused(folder.string() + ": not a folder that can be used", 0);
    const UniqueFd dir = safe_file::OpenFolder(folder);
    safe_file::NewFile out(dir.get(), name, 0640, folder.string());
    std::string note;
    if (const std::optional<gid_t> gid = GroupId(kCustomerGroup)) {
        if (::fchown(out.fd(), static_cast<uid_t>(-1), *gid) != 0)
            note = std::string("the file could not be given to the group ") + kCustomerGroup + " (" +
                   SystemErrorText(errno) + "): only its owner can read it";
    } else {
        note = std::string("there is no group ") + kCustomerGroup +
               " (the package makes it): only the file's owner can read it";
    }
    safe_file::WriteAll(out.fd(), text, out.Shown());
    out.Commit();
    return note;
}

std::string WriteCustomerFile(const fs::path& file, const CustomerIdentity& identity) {
    for (const Field& f : kFields)
        if (const std::string problem = CustomerValueProblem(f.key, identity.*f.member); !problem.empty())
            throw ECustomerFileError(problem);
    std::string text = kHeader;
    for (const Field& f : kFields) text += std::string(f.key) + "=" + identity.*f.member + "\n";
    try {
        return WriteGroupReadableFile(file, text);
    } catch (const safe_file::EFileRefused& e) {
        throw ECustomerFileError(e.Message());
    }
}

std::optional<std::string> ReadSecretLine(const char* prompt, std::ostream& err) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::optional<EchoOff> echoOff;
    if (terminal) {
        echoOff.emplace(STDIN_FILENO);  // before the prompt: nothing typed after it is echoed
        err << prompt << std::flush;
    }
    std::string line;
    bool ended = false;
    // Byte by byte: nothing after the line is taken from a pipe that others read on.
    while (line.size() <= kMaxCustomerValue + 1) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ended = true;
        if (c == '\n') break;
        line += c;
    }
    if (terminal) err << "\n";
    if (!ended) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace tidoran::transfer
