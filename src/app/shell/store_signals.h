#pragma once
// The central store as Qt views see it: one signal per real change of an
// observed field. The store itself stays free of Qt.

#include <QObject>

#include "app/store/store_observation.h"

namespace vantoril::app {

class StoreSignals final : public QObject {
    Q_OBJECT
public:
    // `observation` outlives this object.
    explicit StoreSignals(StoreObservation& observation, QObject* parent = nullptr);
    ~StoreSignals() override;

Q_SIGNALS:
    void fieldChanged(vantoril::app::StoreField field);

private:
    StoreObservation& observation_;
    StoreObservation::Token token_;
};

}  // namespace vantoril::app
