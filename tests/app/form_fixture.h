#pragma once
// A main form on an in-memory window, with its own settings store, work folder and clock, and a
// user interface that records every message instead of showing it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/mainunit.h"
#include "settings/registry.h"
#include "support/testsupport.h"
#include "transfer/gateway.h"

namespace tidoran::test {

struct ShownMessage {
    std::string text;
    std::string caption;
    app::MessageIcon icon;
    bool failure;
};

class RecordingUserInterface final : public app::IUserInterface {
public:
    void MessageBox(const std::string& text, const std::string& caption, app::MessageIcon icon,
                    bool failure) override {
        messages.push_back({text, caption, icon, failure});
    }
    std::optional<std::string> OpenDatabaseDialog() override {
        ++dialogs;
        return dialogAnswer;
    }
    bool CanAskForDatabase() const override { return person; }
    void SetHourglass(bool on) override { hourglass = on; }
    void ProcessMessages() override { ++processed; }

    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& m : messages) t.push_back(m.text);
        return t;
    }

    std::vector<ShownMessage> messages;
    std::optional<std::string> dialogAnswer;
    bool person = false;  // true: told, as a person would be, how to choose the database later
    int dialogs = 0;
    bool hourglass = false;
    int processed = 0;
};

inline void SetServerValue(const char* name, const std::string& value) {
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_LOCAL_MACHINE, settings::kServerKey,
                                              name, value));
}

inline std::string ServerValue(const char* name) {
    return settings::ReadRegistryString(settings::RegistryRoot::HKEY_LOCAL_MACHINE, settings::kServerKey, name);
}

class FormFixture : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv registry{"TIDORAN_REGISTRY", (dir.path() / "registry").string()};
    // No dial-up networking unless a test provides a provider.
    ScopedEnv ras{"TIDORAN_RAS_LIBRARY", (dir.path() / "no-such-provider.so").string()};
    // The tests' identity, which a test may replace here.
    ScopedEnv customer{"TIDORAN_CUSTOMER_FILE", (dir.path() / "customer.conf").string()};
    bool provisioned = (ProvisionTestCustomer(dir / "customer.conf"), true);
    app::HeadlessView view;
    RecordingUserInterface ui;
    FixedClock clock{46000.5};
    std::unique_ptr<app::TMainForm> form;

    app::FormEnvironment Environment(const std::string& primary = "127.0.0.1:1",
                                     const std::string& fallback = "127.0.0.1:2") {
        std::filesystem::create_directories(dir / "work");
        return {(dir / "work").string() + "/", primary, fallback};
    }

    app::TMainForm& MakeForm(const std::string& primary = "127.0.0.1:1", const std::string& fallback = "127.0.0.1:2") {
        gatewayConnection.reset();
        form = std::make_unique<app::TMainForm>(view, ui, clock, Environment(primary, fallback));
        return *form;
    }

    // The connection and gateway exchange of a run with the form's settings as they are at its
    // first use after MakeForm (or a reset); its messages join the user interface's (Shown()).
    transfer::TGatewayConnection& Gateway() {
        if (!gatewayConnection) {
            config = form->MakeTransferConfig();
            gatewayConnection = std::make_unique<transfer::TGatewayConnection>(*config, clock, progress, gatewayMessages);
        }
        return *gatewayConnection;
    }
    std::vector<ShownMessage>& Shown() {
        for (const transfer::Message& m : gatewayMessages)
            ui.messages.push_back({m.text, m.caption, m.stop ? app::MessageIcon::Stop : app::MessageIcon::Warning, m.failure});
        gatewayMessages.clear();
        return ui.messages;
    }

    app::ViewProgress progress{view};
    std::optional<transfer::TransferConfig> config;
    std::vector<transfer::Message> gatewayMessages;
    std::unique_ptr<transfer::TGatewayConnection> gatewayConnection;  // Gateway() makes it anew when reset
};

}  // namespace tidoran::test
