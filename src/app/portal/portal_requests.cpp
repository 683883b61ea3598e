/*
 * Sends calls to the desktop portal and hands the outcome of each to the caller's Answer or
 * Failure. The method call registers a Pending entry under the path where the Response signal is
 * expected, then starts the answer timer and the D-Bus call. From there onResponse, the call's
 * reply and giveUp compete for that entry. Whichever settles the request removes it through forget
 * before running a callback, and the others then find nothing and stay silent.
 */
#include "app/portal/portal_requests.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include "app/portal/portal_probe.h"

namespace vantoril::app {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The portal answers a call at once with its Request object; the user's
// answer comes later, over the Response signal, within the answer limit.
constexpr int kCallLimitMs = 5000;

// A unique bus name such as ":1.42" becomes "1_42", the form the portal uses for the sender inside
// request and session paths.
QString senderElement(const QDBusConnection& bus) {
    QString name = bus.baseService();
    if (name.startsWith(':')) name.remove(0, 1);
    return name.replace('.', '_');
}

}  // namespace

PortalRequests::PortalRequests(QDBusConnection bus, QString tokenPrefix, std::chrono::milliseconds answerLimit)
    : bus_(std::move(bus)), tokenPrefix_(std::move(tokenPrefix)), answerLimit_(answerLimit) {}

QString PortalRequests::nextToken() { return tokenPrefix_ + QString::number(++counter_); }

QString PortalRequests::sessionPath(const QString& token) const {
    return QString::fromLatin1(kPortalPath) + "/session/" + senderElement(bus_) + "/" + token;
}

void PortalRequests::listen(const QString& path, Pending pending) {
    if (pending_.contains(path)) return;
    bus_.connect(kPortalService, path, kRequestInterface, "Response", this, SLOT(onResponse(QDBusMessage)));
    pending_[path] = std::move(pending);
}

bool PortalRequests::forget(const QString& path) {
    if (!pending_.erase(path)) return false;
    bus_.disconnect(kPortalService, path, kRequestInterface, "Response", this, SLOT(onResponse(QDBusMessage)));
    return true;
}

// Looks the request up by id, not by path, because the path may have changed since the timer was
// set.
void PortalRequests::giveUp(unsigned id, const Failure& failure) {
    auto found = std::ranges::find_if(pending_, [id](const auto& entry) { return entry.second.id == id; });
    if (found == pending_.end()) return;  // answered, or failed, meanwhile
    // Copied, since forget erases the map entry that holds the key.
    const QString path = found->first;
    forget(path);
    // Withdraws the desktop's dialog: an answer now would go to nobody.
    bus_.asyncCall(QDBusMessage::createMethodCall(kPortalService, path, kRequestInterface, "Close"));
    failure({"the desktop did not answer in time", true});
}

void PortalRequests::call(const QString& interface, const QString& method, QVariantList arguments, Answer answer,
                          Failure failure) {
    const QString token = nextToken();
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert("handle_token", token);
    arguments.append(options);
    // Listening before the call: the answer may come before the reply.
    const QString expected = QString::fromLatin1(kPortalPath) + "/request/" + senderElement(bus_) + "/" + token;
    // nextToken has just raised counter_, so the id is the number at the end of this token.
    const unsigned id = counter_;
    listen(expected, {id, answer});
    // The timer is not cancelled when an answer comes; it then finds no entry with its id and does
    // nothing.
    QTimer::singleShot(answerLimit_, this, [this, id, failure] { giveUp(id, failure); });

    QDBusMessage message = QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallLimitMs), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, expected, id, answer, failure](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         QDBusPendingReply<QDBusObjectPath> reply = *finished;
                         // Given up on meanwhile: the failure was told.
                         if (!pending_.contains(expected)) return;
                         if (reply.isError()) {
                             forget(expected);
                             failure({reply.error().message()});
                             return;
                         }
                         // An older portal names the request its own way.
                         const QString actual = reply.value().path();
                         if (actual != expected) {
                             // The entry moves to the path the portal returned but keeps its id,
                             // so the timer set above still finds it.
                             forget(expected);
                             listen(actual, {id, answer});
                         }
                     });
}

void PortalRequests::onResponse(const QDBusMessage& message) {
    auto found = pending_.find(message.path());
    if (found == pending_.end()) return;
    // Taken out before forget destroys the entry. The callback runs last, so it may start another
    // call without meeting its own request.
    Answer answer = std::move(found->second.answer);
    forget(message.path());
    PortalResponse response;
    const QList<QVariant> arguments = message.arguments();
    // Any other number of arguments leaves the default code 2, so such a response counts as
    // failed.
    if (arguments.size() == 2) {
        response.code = arguments[0].toUInt();
        response.results = qdbus_cast<QVariantMap>(arguments[1]);
    }
    answer(response);
}

QString objectPathIn(const QVariantMap& results, const QString& key) {
    const QVariant value = results.value(key);
    // The plain string form goes through toString; a missing key gives an invalid QVariant and so
    // an empty path.
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value.toString();
}

}  // namespace vantoril::app
