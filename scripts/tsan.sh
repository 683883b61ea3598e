#!/usr/bin/env bash
# ThreadSanitizer run of the suites that run threads, in their own build
# folder (default build-tsan): tasks, channels and executors, single flight,
# the engine slot and work gate; the Wayland clipboard thread; the sway
# command queue's worker and the reload watch's thread; the held-shortcut
# grab's own thread and the capsule window's sway event thread; the
# one-instance socket, whose answers go out from the application's executor
# and whose waiting answers are counted across threads; the capture
# pipeline, the recording's sample pipeline, microphone and service; every
# local-engine suite; the application's store (with its hotkey, keychain and
# dictation suites), transcription, delivery (all but the desktop suite, the
# Wayland one included), history and vocabulary; the model runtime's thread
# pool and the buffer arena it lends to its workers; and the speech package's
# engines that run threads: recognition, streaming and unified managers, the
# sliding window, the offline diarizer, the Pocket frame stream, the download
# folder lock and the voice-activity detectors. Libraries we do not build are
# handled by scripts/tsan.supp.
#
# BUILD_DIR and JOBS override the folder and the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BUILD_DIR:-build-tsan}
jobs=${JOBS:-$(nproc)}
suites=(
  base/concurrency/base_concurrency_tests
  core/concurrency/core_concurrency_tests
  core/engines/core_engines_tests
  platform/wayland/platform_wayland_tests
  platform/sway/platform_sway_tests
  platform/sway/platform_sway_reload_tests
  platform/desktop/platform_desktop_tests
  app/session/app_session_tests
  app/session/app_session_grab_tests
  capture/pipeline/capture_pipeline_tests
  capture/recording/capture_recording_tests
  capture/microphone/capture_microphone_tests
  capture/service/capture_service_tests
  local_engine/local_engine_tests
  local_engine/local_engine_hub_tests
  local_engine/local_engine_engine_hub_tests
  local_engine/local_engine_streaming_tests
  local_engine/local_engine_transcription_tests
  local_engine/local_engine_companion_tests
  local_engine/local_engine_unified_tests
  local_engine/local_engine_canary_tests
  app/transcription/app_transcription_tests
  app/transcription/app_transcription_local_engine_tests
  app/store/app_store_tests
  app/store/app_store_dictation_tests
  app/store/app_store_hotkey_tests
  app/store/app_store_keychain_tests
  app/delivery/app_delivery_tests
  app/delivery/app_delivery_output_tests
  app/delivery/app_delivery_media_tests
  app/delivery/app_delivery_cue_tests
  app/delivery/app_delivery_wayland_tests
  app/history/app_history_tests
  app/vocabulary/app_vocabulary_tests
  mlrt/ops/mlrt_ops_tests
  mlrt/model/mlrt_model_tests
  ossavin/asr/ossavin_asr_tests
  ossavin/streaming/ossavin_streaming_tests
  ossavin/unified/ossavin_unified_tests
  ossavin/sliding_window/ossavin_sliding_window_tests
  ossavin/diarizer/offline/ossavin_diarizer_offline_tests
  ossavin/diarizer/offline/ossavin_diarizer_offline_pipeline_tests
  ossavin/tts/pocket/ossavin_tts_pocket_tests
  ossavin/download/ossavin_download_tests
  ossavin/vad/ossavin_vad_tests
)
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

start=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORIL_SANITIZE=thread "${launcher[@]}"
cmake --build "$dir" --parallel "$jobs" --target "${suites[@]##*/}"
built=$SECONDS

export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1}
status=0
for suite in "${suites[@]}"; do
  echo "== ${suite##*/}"
  "$dir/tests/$suite" --gtest_brief=1 || status=1
done

echo "== tsan: build $((built - start)) s, tests $((SECONDS - built)) s"
exit $status
