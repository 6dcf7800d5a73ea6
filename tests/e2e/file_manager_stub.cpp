// A file manager on the session bus for the end-to-end tests: it owns org.freedesktop.FileManager1, answers
// ShowItems, ShowFolders and ShowItemProperties at once, and notes each ShowItems call as one line of the file
// named by its first argument, the URIs it was given separated by tabs. Once it owns the name it writes the file
// named by its second argument. Runs until it is ended (SIGTERM).
//
// Usage: fablemark-e2e-file-manager <calls file> <ready file>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

class FileManager final : public QDBusVirtualObject {
public:
    explicit FileManager(QString calls) : calls_(std::move(calls)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.FileManager1")) return false;
        if (message.member() == QLatin1String("ShowItems")) {
            QFile file(calls_);
            if (file.open(QIODevice::Append | QIODevice::Text)) {
                file.write(message.arguments().value(0).toStringList().join('\t').toUtf8() + '\n');
                file.close();
            }
        }
        connection.send(message.createReply());
        return true;
    }

private:
    QString calls_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <calls file> <ready file>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    FileManager manager(QString::fromLocal8Bit(argv[1]));
    if (!bus.isConnected() || !bus.registerVirtualObject("/org/freedesktop/FileManager1", &manager) ||
        !bus.registerService("org.freedesktop.FileManager1")) {
        std::fprintf(stderr, "%s: no session bus, or the name is taken\n", argv[0]);
        return 1;
    }
    QFile ready(QString::fromLocal8Bit(argv[2]));
    if (!ready.open(QIODevice::WriteOnly)) return 1;
    ready.close();
    return app.exec();
}
