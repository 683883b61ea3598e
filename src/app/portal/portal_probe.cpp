/*
 * Asks the portal for an interface's version with one blocking property read, and treats every
 * failure the same way, as nothing.
 */
#include "app/portal/portal_probe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace vantoril::app {

std::optional<unsigned> portalInterfaceVersion(const QDBusConnection& bus, const std::string& interface,
                                               std::chrono::milliseconds answerLimit) {
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, "org.freedesktop.DBus.Properties", "Get");
    call << QString::fromStdString(interface) << QStringLiteral("version");
    // Blocks the calling thread until the reply or the limit.
    QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, static_cast<int>(answerLimit.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    bool ok = false;
    // Get wraps the property in a D-Bus variant, hence the double unwrapping; a version of 0
    // counts as not offered.
    const unsigned version = reply.arguments().front().value<QDBusVariant>().variant().toUInt(&ok);
    if (!ok || version == 0) return std::nullopt;
    return version;
}

}  // namespace vantoril::app
