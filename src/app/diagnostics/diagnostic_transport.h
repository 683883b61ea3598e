#pragma once
// Sending batches of envelopes to the diagnostics ingest service and asking
// it to delete a support id's events. The ingest key is sent only to the
// configured origin: redirects are never followed (a 3xx is a failure to
// retry), https is required, plain http is accepted for loopback only.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "core/diagnostics/diagnostic_event.h"

namespace vantoril::app {

struct DiagnosticBatch {
    std::string support;
    std::vector<vantoril::core::DiagnosticEnvelope> events;

    void encode(base::json::ObjectWriter& w) const;
    static DiagnosticBatch decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticBatch&, const DiagnosticBatch&) = default;
};

enum class DiagnosticTransportResult {
    accepted,  // 2xx
    rejected,  // 4xx, or the batch could not be encoded: dropped
    retry,     // anything else: kept and retried after a back-off
};

class DiagnosticTransport {
public:
    virtual ~DiagnosticTransport() = default;
    virtual DiagnosticTransportResult send(const DiagnosticBatch& batch) = 0;
    // True only for a 2xx answer.
    virtual bool deleteSupportID(const std::string& supportID) = 0;
};

class HttpDiagnosticTransport : public DiagnosticTransport {
public:
    struct Timeouts {
        std::chrono::milliseconds idle{20'000};   // no byte for this long fails the request
        std::chrono::milliseconds total{60'000};  // the whole transfer
    };

    // Nothing when the URL is not https (or http to a loopback host) or the key is empty.
    static std::unique_ptr<HttpDiagnosticTransport> make(const std::string& eventsURL, const std::string& ingestKey,
                                                         Timeouts timeouts);
    static std::unique_ptr<HttpDiagnosticTransport> make(const std::string& eventsURL, const std::string& ingestKey) {
        return make(eventsURL, ingestKey, Timeouts{});
    }

    DiagnosticTransportResult send(const DiagnosticBatch& batch) override;
    bool deleteSupportID(const std::string& supportID) override;

    // The events URL without its last path component, then "support/<id>".
    static std::string deletionURL(const std::string& eventsURL, const std::string& supportID);

private:
    HttpDiagnosticTransport(std::string eventsURL, std::string ingestKey, Timeouts timeouts);
    int perform(const std::string& method, const std::string& url, const std::string& body) const;

    std::string eventsURL_;
    std::string ingestKey_;
    Timeouts timeouts_;
};

}  // namespace vantoril::app
