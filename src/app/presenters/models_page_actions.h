#pragma once
// What the Models page reads from and asks of the central store; the store
// implements it. GUI thread only.
#include <functional>
#include <optional>

#include "app/presenters/model_card.h"
#include "core/models/speech_model_id.h"

namespace vantoril::app {

class ModelsPageActions {
public:
    virtual ~ModelsPageActions() = default;

    // None while the store has no state for the model.
    virtual std::optional<ModelCardState> modelState(const core::SpeechModelID& id) const = 0;
    virtual bool usesAutomaticModel() const = 0;
    virtual core::SpeechModelID selectedModelID() const = 0;
    // A capture or file transcription runs.
    virtual bool isBusy() const = 0;
    virtual bool isCheckingCloudKey() const = 0;

    // Each returns at once; results come back as changes.
    virtual void download(const core::SpeechModelID& id) = 0;
    virtual void pauseDownload(const core::SpeechModelID& id) = 0;
    virtual void useModel(const core::SpeechModelID& id) = 0;
    virtual void remove(const core::SpeechModelID& id) = 0;
    virtual void verifyCloudKey() = 0;
    // Opens the settings pane where the cloud key is entered.
    virtual void openCloudSettings() = 0;
    // Refreshes every model's state in a task; a new call or the cancel
    // replaces or ends the running one.
    virtual void refreshModelStates() = 0;
    virtual void cancelModelRefresh() = 0;

    // Called after any change the page shows; empty to stop.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace vantoril::app
