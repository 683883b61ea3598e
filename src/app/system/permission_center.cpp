/*
 * Turns probe answers and stored defaults into permission states and a diagnosis of the
 * accessibility grant. The probes run on the calling thread in refresh() and
 * requestAccessibility(), and on tasks in refreshAsync() and requestMicrophone(). Their answers
 * meet in apply(), except that requestAccessibility() goes straight to refreshAccessibility() and
 * leaves the microphone alone. State changes pass through assign(), which tells the observer. The
 * defaults carry the past grant and its build identity from one run to the next, so a loss can be
 * told from a grant that never was.
 */
#include "app/system/permission_center.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrency/task.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_error.h"
#include "platform/x11/x11_access_probe.h"

extern char** environ;

namespace vantoril::app {

std::string_view toString(PermissionState state) {
    switch (state) {
        case PermissionState::notDetermined: return "notDetermined";
        case PermissionState::granted: return "granted";
        case PermissionState::denied: return "denied";
    }
    return "notDetermined";
}

PermissionCenter::PermissionCenter(platform::UserDefaults& defaults, Probe isAccessibilityTrusted,
                                   MicrophoneProbe microphoneAccess, std::optional<std::string> signingRequirement,
                                   std::optional<std::string> bundleIdentifier, SettingsOpener opener)
    : defaults_(defaults),
      isAccessibilityTrusted_(std::move(isAccessibilityTrusted)),
      microphoneAccess_(std::move(microphoneAccess)),
      signingRequirement_(std::move(signingRequirement)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      opener_(std::move(opener)) {
    // Runs last, when the probes are in place. No observer can be set yet, so these first changes
    // are announced to no one.
    refresh();
}

PermissionCenter::Probe PermissionCenter::accessibilityProbe(platform::x11::DisplayEnvironment environment) {
    return [environment] { return platform::x11::probeX11Access(environment).accessibilityUsable(); };
}

MicrophoneAccess PermissionCenter::accessAfterFailedConnection(int paCode) noexcept {
    return platform::PulseError::refusesAccess(paCode) ? MicrophoneAccess::refused
                                                       : MicrophoneAccess::soundServerUnreachable;
}

PermissionCenter::MicrophoneProbe PermissionCenter::pulseMicrophoneProbe() {
    // A server that accepts the socket but never answers would hold the
    // caller (the GUI thread) for good: the connection is tried on a thread
    // of its own and counts as unreachable after microphoneProbeLimit.
    return [] {
        struct Answer {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<MicrophoneAccess> access;
        };
        // Shared with the thread, which may finish long after the caller gave up: a late answer
        // then still lands in live memory.
        auto answer = std::make_shared<Answer>();
        std::thread([answer] {
            // Stands when connect() yields nothing or throws something other than a PulseError.
            MicrophoneAccess access = MicrophoneAccess::soundServerUnreachable;
            try {
                if (platform::PulseConnection::connect("Vantoril")) access = MicrophoneAccess::available;
            } catch (const platform::PulseError& refused) {
                access = accessAfterFailedConnection(refused.code());
            } catch (const std::exception&) {}
            // Locked only after the connection attempt. The waiter needs this mutex to return from
            // wait_for, so holding it during connect() would defeat the time limit.
            std::lock_guard lock(answer->mutex);
            answer->access = access;
            answer->done.notify_all();
        }).detach();
        std::unique_lock lock(answer->mutex);
        // The predicate also catches an answer stored before the wait began. An answer after 300
        // ms returns then; none within 2000 ms reads as soundServerUnreachable.
        answer->done.wait_for(lock, microphoneProbeLimit, [&] { return answer->access.has_value(); });
        return answer->access.value_or(MicrophoneAccess::soundServerUnreachable);
    };
}

PermissionCenter::SettingsOpener PermissionCenter::defaultSettingsOpener() {
    return [](const std::string& address) {
        // The desktop's settings application with the panel's name as one
        // argument; a missing program or a failure is not reported.
        std::vector<std::string> arguments{"gnome-control-center", address};
        // Points into the strings of arguments, which must stay unchanged until the spawn call
        // returns. The closing null ends the list.
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
            // Reaped by a detached waiter so the settings window may stay open.
            std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
        }
    };
}

template <class T>
void PermissionCenter::assign(T& field, T value) {
    // The field is written before the observer runs, so the observer reads the new value. One
    // apply() can notify up to four times, and the earlier calls see later fields still old.
    if (field == value) return;
    field = value;
    if (onChange_) onChange_();
}

void PermissionCenter::refreshMicrophone(bool available) {
    assign(microphone_, available ? PermissionState::granted : PermissionState::denied);
}

namespace {

// A missing probe counts as not available. Refused and unreachable both become false here, so
// microphone() shows denied for either.
bool answersAvailable(const PermissionCenter::MicrophoneProbe& probe) {
    return probe && probe() == MicrophoneAccess::available;
}

}  // namespace

void PermissionCenter::refresh() {
    apply(answersAvailable(microphoneAccess_), isAccessibilityTrusted_ && isAccessibilityTrusted_());
}

base::Async<void> PermissionCenter::refreshAsync() {
    // The probes wait on the sound server and the X server: a thread of
    // their own, with copies that stay valid whatever happens to the centre.
    MicrophoneProbe microphone = microphoneAccess_;
    Probe accessibility = isAccessibilityTrusted_;
    base::Task<std::pair<bool, bool>> probing([microphone, accessibility] {
        return std::pair<bool, bool>(answersAvailable(microphone), accessibility && accessibility());
    });
    const auto [available, trusted] = co_await std::move(probing);
    apply(available, trusted);
}

// System audio is not probed but read from the stored flag, so it becomes granted or
// notDetermined, never denied.
void PermissionCenter::apply(bool microphoneAvailable, bool accessibilityTrusted) {
    refreshMicrophone(microphoneAvailable);
    assign(systemAudio_,
           defaults_.boolean(systemAudioCapturedKey) ? PermissionState::granted : PermissionState::notDetermined);
    refreshAccessibility(accessibilityTrusted);
}

void PermissionCenter::refreshAccessibility(bool trusted) {
    assign(accessibility_, trusted ? PermissionState::granted : PermissionState::denied);
    // Both stored values are read before the trusted branch overwrites them. The untrusted
    // branches write nothing, so a loss is diagnosed again on the next refresh.
    const bool grantedBefore = defaults_.boolean(accessibilityGrantedKey);
    const std::optional<std::string> stored = defaults_.string(accessibilitySigningRequirementKey);
    AccessibilityGrantDiagnosis diagnosis;
    if (trusted) {
        if (!grantedBefore) defaults_.setBool(accessibilityGrantedKey, true);
        // An absent stored identity also differs from a present one, so the first trusted refresh
        // saves it.
        if (signingRequirement_ && stored != signingRequirement_)
            defaults_.setString(accessibilitySigningRequirementKey, *signingRequirement_);
        diagnosis = AccessibilityGrantDiagnosis::granted;
    } else if (grantedBefore && stored && signingRequirement_ && *stored != *signingRequirement_) {
        // Needs both identities: stored "A" against a current "B" lands here, while a missing one
        // on either side falls through to lost.
        diagnosis = AccessibilityGrantDiagnosis::lostAfterSigningChange;
    } else if (grantedBefore) {
        diagnosis = AccessibilityGrantDiagnosis::lost;
    } else {
        diagnosis = AccessibilityGrantDiagnosis::neverGranted;
    }
    assign(diagnosis_, diagnosis);
}

// The returned access keeps refused apart from unreachable, which the microphone state does not.
base::Async<MicrophoneAccess> PermissionCenter::requestMicrophone() {
    MicrophoneProbe probe = microphoneAccess_;
    base::Task<MicrophoneAccess> asking([probe] { return probe ? probe() : MicrophoneAccess::soundServerUnreachable; });
    const MicrophoneAccess access = co_await std::move(asking);
    // The answer just probed stands for the microphone: no second probe on
    // the calling thread.
    Probe accessibility = isAccessibilityTrusted_;
    base::Task<bool> trust([accessibility] { return accessibility && accessibility(); });
    const bool trusted = co_await std::move(trust);
    apply(access == MicrophoneAccess::available, trusted);
    co_return access;
}

bool PermissionCenter::requestAccessibility(bool) {
    // Only the display is asked: the sound server's probe may take seconds.
    refreshAccessibility(isAccessibilityTrusted_ && isAccessibilityTrusted_());
    return accessibility_ == PermissionState::granted;
}

base::Async<bool> PermissionCenter::resetAccessibilityGrant() { co_return false; }

void PermissionCenter::openSettings(const std::string& address) {
    if (address.empty() || !opener_) return;
    // One character outside lower-case letters, digits and hyphens drops the whole request:
    // "universal-access" passes, "Sound" does not.
    for (char c : address) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return;  // not a panel name: ignored
    }
    opener_(address);
}

void PermissionCenter::markSystemAudioCaptured() {
    // Stored first, so that a later apply() reads granted again instead of falling back to
    // notDetermined.
    defaults_.setBool(systemAudioCapturedKey, true);
    assign(systemAudio_, PermissionState::granted);
}

}  // namespace vantoril::app
