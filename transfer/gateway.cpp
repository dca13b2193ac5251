/*
 * Connects one run to the gateway and uploads its batch. ConnectToInternet probes /connect through
 * SelectGatewayHost and ProbeGateway, and dials when a dial-up is configured and no marker came
 * back. SendSMSData then enciphers the batch and posts it, and DisconnectFromInternet closes the
 * client and hangs up. The HTTP client's work callbacks drive the shared Progress and add written
 * body bytes to bytesUploaded. Most failures become a Message appended to the caller's vector
 * instead of escaping, and ReplyText bounds and decodes reply text for those messages.
 */
#include "transfer/gateway.h"

#include <fcntl.h>

#include <filesystem>
#include <sstream>

#include <ext/stdio_filebuf.h>

#include "common/safe_file.h"
#include "common/text.h"
#include "crypto/cipher.h"
#include "net/auth.h"
#include "settings/registry.h"

namespace tidoran::transfer {
namespace fs = std::filesystem;

namespace {

// Far above any real batch (29 MiB at 100,000 bookings); only a bound on what is read back.
constexpr uint64_t kMaxUploadBytes = uint64_t{1} << 30;
// What of a reply is shown, printed and kept: a refusal page may be megabytes long.
constexpr size_t kMaxReplyText = 4096;

}  // namespace

// One U+FFFD in the decoded text counts as not UTF-8, and the whole reply is then reread as
// Latin-1.
std::string ReplyText(const std::string& bytes) {
    std::string text = bytes;
    const std::u32string cps = text::DecodeUtf8(bytes);
    for (char32_t cp : cps) {
        if (cp == U'\uFFFD') {
            // Only the first kMaxReplyText bytes are converted. Latin-1 can double in size as
            // UTF-8, so 4096 bytes may become up to 8192 and still be cut below.
            text = text::Latin1ToUtf8(bytes.substr(0, kMaxReplyText));
            break;
        }
    }
    if (text.size() <= kMaxReplyText) return text;
    // Example: a 10,000-byte reply whose byte 4096 is a continuation byte (10xxxxxx) steps back to
    // that character's lead byte, so the cut drops the whole character.
    size_t cut = kMaxReplyText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    return text.substr(0, cut) + "…";
}

// Wires the client's and dialler's callbacks to this object's members. Since the lambdas capture
// `this`, the connection must outlive any request or dial it starts.
TGatewayConnection::TGatewayConnection(const TransferConfig& config, const Clock& clock, Progress& progress,
                                       std::vector<Message>& messages)
    : config_(config), progress_(progress), messages_(messages) {
    GatewayHost = config.primaryGatewayHost;
    DialUp1.DialMode = dialup::TDialMode::dmSync;
    DialUp1.Language = dialup::TLanguage::English;
    DialUp1.OnNotConnected = [this](int code, const std::string& message) { DialUp1NotConnected(code, message); };

    HTTP.SetClock(clock);
    if (config.requestDeadlineMs) HTTP.SetRequestDeadline(*config.requestDeadlineMs);
    HTTP.OnWorkBegin = [this](net::TWorkMode m, int64_t max) { HTTPWorkBegin(m, max); };
    HTTP.OnWork = [this](net::TWorkMode m, int64_t count) { HTTPWork(m, count); };
    HTTP.OnWorkEnd = [this](net::TWorkMode m) { HTTPWorkEnd(m); };
    // Answers the gateway's authentication challenge with the built-in gateway account.
    HTTP.OnAuthorization = [](net::THttpAuthentication& auth, bool& handled) {
        auth.Username = kGatewayUser;
        auth.Password = kGatewayPassword;
        handled = true;
    };
    HTTP.OnProxyAuthorization = [this](net::THttpAuthentication& auth, bool& handled) {
        // Provisioned proxy credentials, else empty ones (the proxy's 407 is then reported).
        auth.Username = config_.proxyCredentials ? config_.proxyCredentials->first : std::string();
        auth.Password = config_.proxyCredentials ? config_.proxyCredentials->second : std::string();
        handled = true;
    };
    HTTP.Request().BasicAuthentication = true;
    // Request settings made here persist, and SetHTTPParams sets the credentials again before each
    // request.
    HTTP.Request().Accept = "text/html, */*";
}

TGatewayConnection::~TGatewayConnection() = default;

void TGatewayConnection::ShowInformation(const std::string& text, bool failure) {
    messages_.push_back({text, "Information", false, failure});
}

void TGatewayConnection::ShowError(const std::string& text) { messages_.push_back({text, "Error", true, true}); }

// When recording `text` throws, the fallback lead-in and the exception text are recorded instead.
void TGatewayConnection::ShowInformationOr(const std::string& text, const std::string& fallbackLeadIn) {
    try {
        ShowInformation(text);
    } catch (const std::exception& e) {
        ShowInformation(fallbackLeadIn + "\r\r" + e.what());
    }
}

// Run before every request so that proxy settings follow the config. Proxy credentials are cleared
// here and supplied only through OnProxyAuthorization. An error becomes an "Error" message, not an
// exception.
void TGatewayConnection::SetHTTPParams() {
    try {
        auto& req = HTTP.Request();
        req.BasicAuthentication = true;
        req.Username = kGatewayUser;
        req.Password = kGatewayPassword;
        auto& proxy = HTTP.ProxyParams();
        if (config_.useProxy) {
            proxy.ProxyServer = config_.proxyServer;
            proxy.ProxyPort = config_.proxyPort;
        } else {
            proxy.ProxyServer.clear();
            proxy.ProxyPort = 0;
        }
        proxy.BasicAuthentication = false;
        proxy.ProxyUsername.clear();
        proxy.ProxyPassword.clear();
    } catch (const std::exception& e) {
        ShowError(std::string("Error in SetHTTPParams; ") + e.what());
    }
}

// Chooses the gateway host by a GET of /connect on the current one: when it fails, the other host
// is taken, unchecked. The answer itself is not looked at, so ProbeGateway, which calls this,
// sends a second GET to the host chosen and reads the answer of that one.
void TGatewayConnection::SelectGatewayHost() {
    try {
        // When the stored host is the primary one, the primary is tried again. Otherwise the host
        // kept from the last selection is probed.
        if (config_.storedGatewayHost == config_.primaryGatewayHost) GatewayHost = config_.primaryGatewayHost;
        SetHTTPParams();
        HTTP.Request().SetContentType("");
        HTTP.Get("https://" + GatewayHost + "/connect");
    } catch (...) {
        // Any exception, whatever its kind, flips to the other host.
        GatewayHost = GatewayHost == config_.primaryGatewayHost ? config_.fallbackGatewayHost
                                                                : config_.primaryGatewayHost;
    }
}

// Two requests: the one of SelectGatewayHost, then this one to the host it chose.
bool TGatewayConnection::ProbeGateway() {
    SelectGatewayHost();
    SetHTTPParams();
    HTTP.Request().SetContentType("");
    const std::string body = HTTP.Get("https://" + GatewayHost + "/connect");
    // An answer counts only when the body contains kMarker. An exception from this second GET
    // reaches the caller.
    return body.find(kMarker) != std::string::npos;
}

bool TGatewayConnection::SendSMSData(const std::string& filename) {
    // Example: "/work/batch.txt" gives "/work/errors.zip", and "batch.txt" gives "errors.zip".
    const fs::path batch(filename);
    const std::string uploadFile = (batch.has_parent_path() ? batch.parent_path() / kUploadFileName
                                                            : fs::path(kUploadFileName)).string();
    std::error_code ec;
    // The upload holds patients' numbers and the customer's password: it goes whatever happens.
    struct RemoveUpload {
        // Refers to uploadFile, which is declared earlier and so is destroyed after this guard.
        const std::string& file;
        ~RemoveUpload() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } removeUpload{uploadFile};
    // Reset before each upload, so the flag speaks only for this call.
    uploadRefused = false;
    try {
        // A leftover upload from an earlier run is removed before enciphering writes a new one.
        fs::remove(uploadFile, ec);
        crypto::TBlowfishCipher cipher;
        cipher.SetCipherMode(crypto::TCipherMode::cmECB);
        cipher.SetKey(config_.key);
        cipher.EncryptFile(filename, uploadFile);
        try {
            // Read back through the descriptor of a regular file: the work folder may be shared, and a
            // link or FIFO slipped in under the upload's name must not be sent or waited for.
            auto opened = safe_file::OpenRegularForReading(AT_FDCWD, uploadFile, uploadFile, kMaxUploadBytes);
            if (!opened) throw Exception("Cannot open file \"" + uploadFile + "\".");
            // The descriptor is released to the stream buffer, which closes it when the buffer is
            // destroyed.
            __gnu_cxx::stdio_filebuf<char> uploadBuffer(opened->fd.release(), std::ios::in | std::ios::binary);
            std::istream source(&uploadBuffer);
            std::ostringstream reply;
            SetHTTPParams();
            HTTP.Request().SetContentType("text/html");
            HTTP.Post("https://" + GatewayHost + "/POSTSMSDATA", source, reply);
            const std::string body = reply.str();
            if (body.find(kMarker) == std::string::npos) {
                uploadRefused = true;
                ShowInformation(kLeadInNoUpload + ReplyText(body));
                return false;
            }
            return true;
        } catch (const std::exception& e) {
            uploadRefused = true;
            ShowInformation(kLeadInNoUpload + ReplyText(e.what()));
        }
        return false;
    } catch (const std::exception& e) {
        ShowInformation(std::string("Error in SendSMSData!\r\r") + e.what());
        return false;
    }
}

void TGatewayConnection::HTTPWorkBegin(net::TWorkMode mode, int64_t workCountMax) {
    // writing_ holds the running byte count of the request body now being written.
    if (mode == net::TWorkMode::wmWrite) {
        writing_ = 0;
        progress_.Uploading();
    }
    progressMax_ = workCountMax;
    progress_.SetProgressPosition(0);
    progress_.SetProgressMax(workCountMax);
    // A zero or unknown size sets no size text, and HTTPWork then reports bytes without a total.
    if (workCountMax > 0)
        progress_.Status("Transfering: " + std::to_string(workCountMax) + " bytes, please wait...");
}

void TGatewayConnection::HTTPWork(net::TWorkMode mode, int64_t workCount) {
    // The count is cumulative within one transfer, so the latest value replaces the previous one.
    if (mode == net::TWorkMode::wmWrite) writing_ = workCount;
    if (progressMax_ > 0) {
        progress_.Status(std::to_string(workCount) + " bytes of " + std::to_string(progressMax_) + " bytes.");
        progress_.SetProgressPosition(workCount);
    } else {
        progress_.Status(std::to_string(workCount) + " bytes.");
    }
}

void TGatewayConnection::HTTPWorkEnd(net::TWorkMode mode) {
    // exchange zeroes writing_, so a second end without a new write adds nothing. Example: a write
    // reaching 5,000 bytes adds 5,000 once.
    if (mode == net::TWorkMode::wmWrite) bytesUploaded += std::exchange(writing_, 0);
    // Also runs while a failed transfer unwinds: the feedback must not add an error of its own.
    try {
        progress_.Status("Work done!");
        progress_.ToggleLight();
    } catch (...) {
    }
}

bool TGatewayConnection::ConnectToInternet() {
    // Once connected, later calls neither probe nor dial again.
    if (ConnectedToInternet) return true;
    net::LoadTlsLibrary();
    try {
        progress_.Status("Ansluter till Internet...");
        bool answered = false;
        try {
            answered = ProbeGateway();
        } catch (const std::exception& e) {
            // When alwaysConnected is false, the exception is swallowed and answered stays false.
            // The run then goes on as if the marker were missing: it dials when dialUp is set,
            // else it returns true below.
            if (config_.alwaysConnected) {
                ShowInformation(kLeadInNoInternet + ReplyText(e.what()));
                return false;
            }
        }
        if (answered) {
            selfConnected = false;
            progress_.Status("Ansluten till Internet");
            // Only a host that answered with the marker is stored for the next run's
            // SelectGatewayHost.
            settings::WriteRegistryString(settings::RegistryRoot::HKEY_LOCAL_MACHINE, settings::kServerKey,
                                          "HTTPSERVER", GatewayHost);
            ConnectedToInternet = true;
            return true;
        }

        progress_.ToggleLight();
        if (!config_.dialUp) {
            // Always connected, and the gateway answered without the marker.
            progress_.ToggleLight();
            return true;
        }

        // Set before dialling, so it is true even when the dial then fails.
        selfConnected = true;
        progress_.Status("Ansluter till Internet...");
        // A dial-up without a chosen entry throws, and the outer handler reports it as a
        // connection failure.
        if (!config_.dialEntry) throw Exception("List index out of bounds (-1)");
        DialUp1.Entry = *config_.dialEntry;
        if (DialUp1.Dial() != 0) {
            ConnectedToInternet = false;
            progress_.Status("Fel vid anslutning till Internet");
            progress_.ToggleLight();
            return false;
        }
        progress_.Status("Ansluten till Internet");
        ConnectedToInternet = true;
        // After a successful dial the gateway is probed again. ConnectedToInternet stays true even
        // when that probe fails.
        try {
            if (ProbeGateway()) {
                progress_.Status("Ansluten till Verdalund");
                return true;
            }
            progress_.ToggleLight();
            return false;
        } catch (const std::exception& e) {
            ShowInformation(kLeadInNoInternet + ReplyText(e.what()));
            return false;
        }
    } catch (const std::exception& e) {
        ShowInformationOr(kLeadInNoInternet + std::string(e.what()), "Error in ConnectToInternet");
        return false;
    }
}

bool TGatewayConnection::DisconnectFromInternet() {
    try {
        // The flag is cleared first, so the connection counts as down even when Disconnect or
        // HangUp throws.
        ConnectedToInternet = false;
        HTTP.Disconnect();
        if (config_.dialUp) {
            progress_.Status("Kopplar från Internet");
            DialUp1.HangUp();
        }
        return true;
    } catch (const std::exception& e) {
        ShowInformationOr("Det gick inte att koppla från Internet!\r\r" + std::string(e.what()),
                          "Error in DisconnectFromInternet");
        return false;
    }
}

// The error code is unused. The user sees the entry name, then the dialler's own message.
void TGatewayConnection::DialUp1NotConnected(int, const std::string& errorMessage) {
    ShowInformation("Det gick inte att ansluta till Internet genom fjärranslutningen " +
                    config_.dialEntry.value_or("") + "!");
    ShowInformation(errorMessage);
}

}  // namespace tidoran::transfer
