/*
 * Sends a desktop notification over the session D-Bus, and tells whether a file descriptor leads
 * to the systemd journal. NotifyDesktop first checks that a bus is reachable without starting one.
 * It creates a temporary QCoreApplication when none exists, calls the Notifications service on a
 * named connection, and drops that connection before returning.
 */
#include "app/notify.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <cstdlib>
#include <memory>

namespace tidoran::app {

namespace {
constexpr int kNotifyTimeoutMs = 5000;

// A bus named in the environment, or the user's bus socket; never one started on demand.
bool HasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address in the environment counts as a bus without any attempt to connect.
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    // Otherwise only an existing socket at $XDG_RUNTIME_DIR/bus counts.
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

bool NotifyDesktop(const std::string& summary, const std::string& body) {
    if (!HasSessionBus()) return false;
    // The bus needs an application object; a run without a window has none of its own.
    static int argc = 1;
    static char name[] = "tidoran-sms";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> own;
    // own destroys the temporary application on return; an existing application is left alone.
    if (!QCoreApplication::instance()) own = std::make_unique<QCoreApplication>(argc, argv);

    bool sent = false;
    {
        const QString connectionName = QStringLiteral("tidoran-notify");
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            // Notify's arguments in order: application name, replaces-id 0 for a new notification,
            // icon, summary, body, no actions, hints with urgency 2 (critical), and -1 for the
            // server's default expiry.
            call << QStringLiteral("tidoran-sms") << 0u << QStringLiteral("tidoran-sms")
                 << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
                 << QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)}} << -1;
            // Blocks up to 5 s. An error reply or a timeout leaves sent false.
            const QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
            sent = reply.type() == QDBusMessage::ReplyMessage;
        }
    }
    // The inner block has already destroyed its QDBusConnection, so dropping the named connection
    // here makes the next call open a fresh one.
    QDBusConnection::disconnectFromBus(QStringLiteral("tidoran-notify"));
    return sent;
}

bool IsJournalStream(int fd) {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (!value || !*value) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // systemd sets JOURNAL_STREAM to "device:inode" of the journal stream. The descriptor counts
    // only when its own pair matches, so a redirected stream gives false.
    return std::string(value) ==
           std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace tidoran::app
