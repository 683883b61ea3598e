#!/usr/bin/env bash
# ThreadSanitizer run of the concurrency-heavy test suites in their own
# build folder (default build-tsan): tasks, channels and executors, single
# flight, the engine slot and work gate, the capture pipeline, microphone and
# service, the local engine's streaming sessions and speech engine, the
# transcription coordinator, the app store and the voice-activity
# detectors (one Silero detector shared by several threads). Libraries we do
# not build are handled by scripts/tsan.supp.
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
  capture/pipeline/capture_pipeline_tests
  capture/microphone/capture_microphone_tests
  capture/service/capture_service_tests
  local_engine/local_engine_streaming_tests
  local_engine/local_engine_engine_hub_tests
  app/transcription/app_transcription_tests
  app/store/app_store_tests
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
