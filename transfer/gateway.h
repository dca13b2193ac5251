#pragma once
// The Internet connection and the gateway exchange of one run: the probe of /connect that picks
// the host, dialling when the gateway does not answer directly, the upload and the hang-up.
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "dialup/dialup.h"
#include "net/http.h"
#include "transfer/transfer.h"

namespace tidoran::transfer {

inline constexpr const char* kMarker = "Authentication is required!";
inline constexpr const char* kGatewayUser = "Tormundar";
inline constexpr const char* kGatewayPassword = "vindlapp";
inline constexpr const char* kUploadFileName = "errors.zip";
inline constexpr const char* kLeadInNoInternet = "Det gick inte att ansluta till Internet!\r\r";
inline constexpr const char* kLeadInNoUpload = "Det gick inte att skicka data till Verdalund!\r\r";

class TGatewayConnection {
public:
    // Messages go to `messages`, in order; the connection keeps references to all four.
    TGatewayConnection(const TransferConfig& config, const Clock& clock, Progress& progress,
                       std::vector<Message>& messages);
    ~TGatewayConnection();
    TGatewayConnection(const TGatewayConnection&) = delete;
    TGatewayConnection& operator=(const TGatewayConnection&) = delete;

    bool ConnectToInternet();
    bool DisconnectFromInternet();
    void SetHTTPParams();
    void SelectGatewayHost();
    bool ProbeGateway();
    // Enciphers `filename` into the upload file beside it and posts it; true when the gateway
    // accepted. The upload file is removed in every case.
    bool SendSMSData(const std::string& filename);

    void DialUp1NotConnected(int errorCode, const std::string& errorMessage);
    void HTTPWorkBegin(net::TWorkMode mode, int64_t workCountMax);
    void HTTPWork(net::TWorkMode mode, int64_t workCount);
    void HTTPWorkEnd(net::TWorkMode mode);

    net::THttpClient HTTP;
    dialup::TDialUp DialUp1;
    std::string GatewayHost;
    bool ConnectedToInternet = false;
    bool selfConnected = false;
    int64_t bytesUploaded = 0;  // the request bodies the client wrote
    bool uploadRefused = false;  // the last upload was posted and not accepted, or the post failed

private:
    void ShowInformation(const std::string& text, bool failure = true);
    void ShowError(const std::string& text);
    void ShowInformationOr(const std::string& text, const std::string& fallbackLeadIn);

    const TransferConfig& config_;
    Progress& progress_;
    std::vector<Message>& messages_;
    int64_t progressMax_ = 0;
    int64_t writing_ = 0;
};

// Text of a gateway reply as the user sees it: UTF-8 as it is, anything else as Latin-1; at most a
// few KiB, the rest cut with "…".
std::string ReplyText(const std::string& bytes);

}  // namespace tidoran::transfer
