#include "app/portal/portal_requests.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "app/portal/portal_probe.h"

namespace vantoril::app {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The portal answers a call at once with its Request object; the user's
// answer comes later, over the Response signal, without a limit.
constexpr int kCallLimitMs = 5000;

QString senderElement(const QDBusConnection& bus) {
    QString name = bus.baseService();
    if (name.startsWith(':')) name.remove(0, 1);
    return name.replace('.', '_');
}

}  // namespace

PortalRequests::PortalRequests(QDBusConnection bus, QString tokenPrefix)
    : bus_(std::move(bus)), tokenPrefix_(std::move(tokenPrefix)) {}

QString PortalRequests::nextToken() { return tokenPrefix_ + QString::number(++counter_); }

QString PortalRequests::sessionPath(const QString& token) const {
    return QString::fromLatin1(kPortalPath) + "/session/" + senderElement(bus_) + "/" + token;
}

void PortalRequests::listen(const QString& path, Answer answer) {
    if (pending_.contains(path)) return;
    bus_.connect(kPortalService, path, kRequestInterface, "Response", this, SLOT(onResponse(QDBusMessage)));
    pending_[path] = std::move(answer);
}

void PortalRequests::call(const QString& interface, const QString& method, QVariantList arguments, Answer answer,
                          Failure failure) {
    const QString token = nextToken();
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert("handle_token", token);
    arguments.append(options);
    // Listening before the call: the answer may come before the reply.
    const QString expected = QString::fromLatin1(kPortalPath) + "/request/" + senderElement(bus_) + "/" + token;
    listen(expected, answer);

    QDBusMessage message = QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallLimitMs), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, expected, answer, failure](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         QDBusPendingReply<QDBusObjectPath> reply = *finished;
                         if (reply.isError()) {
                             bus_.disconnect(kPortalService, expected, kRequestInterface, "Response", this,
                                             SLOT(onResponse(QDBusMessage)));
                             pending_.erase(expected);
                             failure(reply.error().message());
                             return;
                         }
                         // An older portal names the request its own way.
                         const QString actual = reply.value().path();
                         if (actual != expected) {
                             pending_.erase(expected);
                             listen(actual, answer);
                         }
                     });
}

void PortalRequests::onResponse(const QDBusMessage& message) {
    auto found = pending_.find(message.path());
    if (found == pending_.end()) return;
    Answer answer = std::move(found->second);
    pending_.erase(found);
    bus_.disconnect(kPortalService, message.path(), kRequestInterface, "Response", this,
                    SLOT(onResponse(QDBusMessage)));
    PortalResponse response;
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() == 2) {
        response.code = arguments[0].toUInt();
        response.results = qdbus_cast<QVariantMap>(arguments[1]);
    }
    answer(response);
}

QString objectPathIn(const QVariantMap& results, const QString& key) {
    const QVariant value = results.value(key);
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value.toString();
}

}  // namespace vantoril::app
