/*
 * Passes each store observation on as a Qt signal, from construction until the destructor ends the
 * subscription.
 */
#include "app/shell/store_signals.h"

namespace vantoril::app {

StoreSignals::StoreSignals(StoreObservation& observation, QObject* parent)
    : QObject(parent), observation_(observation) {
    token_ = observation_.observe([this](StoreField field) { Q_EMIT fieldChanged(field); });
}

StoreSignals::~StoreSignals() { observation_.stopObserving(token_); }

}  // namespace vantoril::app
