// A stand-in for the desktop's notification service on a private session bus: owns
// org.freedesktop.Notifications, runs the command after "--", and writes each Notify call it got
// to OUT, one line each: "app|summary|body|urgency". Exits with the command's status.
//   tidoran-fake-notifier OUT -- COMMAND [ARG...]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>

namespace {

// Handles every call sent to the object path it is registered at; introspect returns nothing, so
// no interface description is offered.
class Notifications final : public QDBusVirtualObject {
public:
    explicit Notifications(QString out) : out_(std::move(out)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Anything other than an eight-argument Notify is left unhandled. In the notification
        // specification's order, argument 0 is the application name, 3 the summary, 4 the body and
        // 6 the hints map.
        if (message.member() != "Notify" || message.arguments().size() != 8) return false;
        const QList<QVariant> a = message.arguments();
        const QVariantMap hints = qdbus_cast<QVariantMap>(a[6]);
        QFile f(out_);
        if (f.open(QIODevice::Append)) {
            // A missing urgency hint gives 0. Each line is appended, so OUT collects every call in
            // the order it arrived.
            const QString line = a[0].toString() + "|" + a[3].toString() + "|" + a[4].toString() + "|" +
                                 QString::number(hints.value("urgency").toInt()) + "\n";
            f.write(line.toUtf8());
        }
        // The reply is sent even when OUT could not be opened; ids start at 1 and grow by one with
        // each call.
        connection.send(message.createReply(QVariant::fromValue(++id_)));
        return true;
    }

private:
    QString out_;
    uint id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // args[0] is the program itself, so OUT, "--" and a command need at least four arguments.
    if (args.size() < 4 || args[2] != "--") {
        std::fprintf(stderr, "usage: tidoran-fake-notifier OUT -- COMMAND [ARG...]\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Notifications service(args[1]);
    if (!bus.registerVirtualObject("/org/freedesktop/Notifications", &service) ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "tidoran-fake-notifier: cannot own the service name\n");
        return 3;
    }
    QProcess child;
    // The child's output goes straight to this process's own stdout and stderr.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The event loop ends with the child's exit code, or with 4 when the child did not exit
    // normally, as after the 60-second kill below.
    QObject::connect(&child, &QProcess::finished, &app,
                     [&](int code, QProcess::ExitStatus status) { app.exit(status == QProcess::NormalExit ? code : 4); });
    QTimer::singleShot(60000, &app, [&] { child.kill(); });
    child.start(args[3], args.mid(4));
    // Exits with 5 when the command has not started within ten seconds; otherwise the event loop
    // runs and answers Notify calls until the child finishes.
    if (!child.waitForStarted(10000)) return 5;
    return app.exec();
}
