#pragma once
// The desktop portal's request pattern, shared by its clients: each call
// names its Request object with a token of ours, the client listens on that
// object's Response signal before calling, and the answer (0 granted, 1 the
// user refused, 2 failed, and the results) arrives there later.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <map>

namespace vantoril::app {

struct PortalResponse {
    unsigned code = 2;  // 0 granted, 1 refused by the user, 2 failed
    QVariantMap results;
};

class PortalRequests : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(const PortalResponse&)>;
    using Failure = std::function<void(const QString& error)>;

    PortalRequests(QDBusConnection bus, QString tokenPrefix);

    // A fresh token for a request or a session handle.
    QString nextToken();
    // The session object's path the portal makes from a session token.
    QString sessionPath(const QString& token) const;

    // Calls `method` of `interface` on the portal with `arguments`, whose
    // last one is the options map: its "handle_token" is set here. The
    // answer comes once, on this object's thread; a call the portal refuses
    // at once (or that passes the call limit) fails instead.
    void call(const QString& interface, const QString& method, QVariantList arguments, Answer answer, Failure failure);

    QDBusConnection& bus() noexcept { return bus_; }

private Q_SLOTS:
    void onResponse(const QDBusMessage& message);

private:
    void listen(const QString& path, Answer answer);

    QDBusConnection bus_;
    QString tokenPrefix_;
    unsigned counter_ = 0;
    std::map<QString, Answer> pending_;
};

// The portal's "o" or "s" form of an object path in a results map.
QString objectPathIn(const QVariantMap& results, const QString& key);

}  // namespace vantoril::app
