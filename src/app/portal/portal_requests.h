#pragma once
// The desktop portal's request pattern, shared by its clients: each call
// names its Request object with a token of ours, the client listens on that
// object's Response signal before calling, and the answer (0 granted, 1 the
// user refused, 2 failed, and the results) arrives there later. The answer
// often waits for the user, in a dialog of the desktop's; a portal that
// never sends it would leave the client asking for ever, so each request
// has a time limit, after which it is withdrawn and fails as unanswered.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>

namespace vantoril::app {

struct PortalResponse {
    unsigned code = 2;  // 0 granted, 1 refused by the user, 2 failed
    QVariantMap results;
};

struct PortalFailure {
    QString message;
    // No answer came within the limit (rather than a refused call).
    bool unanswered = false;
};

class PortalRequests : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(const PortalResponse&)>;
    using Failure = std::function<void(const PortalFailure&)>;

    // Long enough for a user to read a dialog and decide.
    static constexpr std::chrono::milliseconds defaultAnswerLimit = std::chrono::minutes(2);

    PortalRequests(QDBusConnection bus, QString tokenPrefix, std::chrono::milliseconds answerLimit);

    // A fresh token for a request or a session handle.
    QString nextToken();
    // The session object's path the portal makes from a session token.
    QString sessionPath(const QString& token) const;

    // Calls `method` of `interface` on the portal with `arguments`, whose
    // last one is the options map: its "handle_token" is set here. The
    // answer comes once, on this object's thread; a call the portal refuses
    // at once (or that passes the call limit) fails instead, and so does a
    // request whose answer does not come within the answer limit.
    void call(const QString& interface, const QString& method, QVariantList arguments, Answer answer, Failure failure);

    QDBusConnection& bus() noexcept { return bus_; }

private Q_SLOTS:
    void onResponse(const QDBusMessage& message);

private:
    struct Pending {
        unsigned id = 0;
        Answer answer;
    };
    void listen(const QString& path, Pending pending);
    // Stops listening for the answer at `path`; false when none was awaited.
    bool forget(const QString& path);
    void giveUp(unsigned id, const Failure& failure);

    QDBusConnection bus_;
    QString tokenPrefix_;
    std::chrono::milliseconds answerLimit_;
    unsigned counter_ = 0;
    std::map<QString, Pending> pending_;  // by the Request object's path
};

// The portal's "o" or "s" form of an object path in a results map.
QString objectPathIn(const QVariantMap& results, const QString& key);

}  // namespace vantoril::app
