#include "core/diagnostics/diagnostic_event.h"

#include <utility>

namespace vantoril::core {

namespace {

template <std::size_t I>
DiagnosticEvent decodePayload(const base::json::ObjectReader& r, std::size_t index) {
    if constexpr (I < std::variant_size_v<DiagnosticEvent>) {
        if (index == I) {
            using Payload = std::variant_alternative_t<I, DiagnosticEvent>;
            return DiagnosticEvent(std::in_place_index<I>, r.required<Payload>("payload"));
        }
        return decodePayload<I + 1>(r, index);
    } else {
        r.dataCorrupted("kind", "Unknown diagnostic event kind");
    }
}

}  // namespace

DiagnosticEnvelope::DiagnosticEnvelope(base::UUID id, base::Date ts, base::UUID session, std::int64_t seq,
                                       DiagnosticAppInfo app, std::string_view os, DiagnosticHardware hw,
                                       DiagnosticEvent event)
    : id(id),
      ts(ts),
      session(session),
      seq(seq),
      app(std::move(app)),
      os(DiagnosticSanitizer::versionString(os)),
      hw(hw),
      event(std::move(event)) {}

void DiagnosticEnvelope::encode(base::json::ObjectWriter& w) const {
    w.encode("v", schemaVersion);
    w.encode("id", id);
    w.encode("ts", ts);
    w.encode("kind", kind());
    w.encode("session", session);
    w.encode("seq", seq);
    w.encode("app", app);
    w.encode("os", os);
    w.encode("hw", hw);
    std::visit([&](const auto& payload) { w.encode("payload", payload); }, event);
}

DiagnosticEnvelope DiagnosticEnvelope::decode(const base::json::ObjectReader& r) {
    if (r.required<std::int64_t>("v") != schemaVersion) r.dataCorrupted("v", "Unsupported diagnostic schema version");
    DiagnosticEnvelope envelope;
    envelope.id = r.required<base::UUID>("id");
    envelope.ts = r.required<base::Date>("ts");
    envelope.session = r.required<base::UUID>("session");
    envelope.seq = r.required<std::int64_t>("seq");
    envelope.app = r.required<DiagnosticAppInfo>("app");
    envelope.os = r.required<std::string>("os");
    envelope.hw = r.required<DiagnosticHardware>("hw");
    const auto kind = r.required<DiagnosticEventKind>("kind");
    envelope.event = decodePayload<0>(r, static_cast<std::size_t>(kind));
    return envelope;
}

}  // namespace vantoril::core
